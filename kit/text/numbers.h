// Numbers written for people: the user's locale's digits, separators and rounding. Backed by ICU;
// pure functions, any thread.
#pragma once

#include <string>

namespace qm::text {

// `value` in the process's default locale (from LC_ALL, LC_NUMERIC or LANG), rounded half-even to
// at most `maxFractionDigits` fraction digits and showing none when the rounded value is whole.
// A value that is not finite is written as the locale writes it (NaN, ∞).
std::string localizedNumber(double value, int maxFractionDigits);

}  // namespace qm::text
