// Dates as the settings views write them, in the process's locale through ICU: a time of day in
// the short style and a date relative to now with named days ("yesterday") and wide units.
// Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "kit/coding/date.h"

namespace qm::host::views {

std::string shortTime(coding::Date date);
// `date` against `now`, in the largest unit that is not zero ("5 minutes ago", "yesterday",
// "in 2 hours"); under a second reads as "now".
std::string relativeDate(coding::Date date, coding::Date now);
// A date and time in the medium style ("16 Dec 2026, 14:05").
std::string mediumDateTime(coding::Date date);
// Names joined the locale's way ("A, B and C").
std::string joinedList(const std::vector<std::string>& names);

}  // namespace qm::host::views
