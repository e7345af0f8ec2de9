// JSON texts as the bytes the input models read, and back.
#pragma once

#include <string>
#include <string_view>

#include "kit/coding/json_coding.h"

namespace qm::input {

inline coding::Bytes json(std::string_view text) { return coding::Bytes(text.begin(), text.end()); }
inline std::string text(const coding::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace qm::input
