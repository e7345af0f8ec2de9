/*
 * Hands dates and name lists to ICU formatters built anew on each call for the default locale,
 * then converts the UTF-16 result to UTF-8. The two absolute forms differ only in the styles they
 * pass to one helper, while the relative form first picks a unit and a signed whole amount. A
 * formatter that can't be made, or a failed ICU status, comes back as an empty string.
 */
#include "host/wording/date_texts.h"

#include <unicode/datefmt.h>
#include <unicode/listformatter.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

namespace qm::host::views {

namespace {

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string formatted(icu::DateFormat::EStyle date, icu::DateFormat::EStyle time, coding::Date at) {
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(date, time, icu::Locale::getDefault()));
    if (!format) return {};
    icu::UnicodeString out;
    // ICU's UDate is a double of milliseconds since the Unix epoch, hence the factor of 1000.
    format->format(UDate(at.unixSeconds() * 1000.0), out);
    return utf8(out);
}

}  // namespace

std::string shortTime(coding::Date date) { return formatted(icu::DateFormat::kNone, icu::DateFormat::kShort, date); }

std::string mediumDateTime(coding::Date date) {
    return formatted(icu::DateFormat::kMedium, icu::DateFormat::kShort, date);
}

std::string relativeDate(coding::Date date, coding::Date now) {
    const double seconds = date.unixSeconds() - now.unixSeconds();
    const double size = std::fabs(seconds);
    struct Unit {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    // Ordered from longest to shortest because the first unit that fits wins. Years and months are
    // fixed lengths, not calendar ones: 360 days is under 365, so it becomes 360 / 30 = 12 months.
    static constexpr Unit units[] = {{365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH},
                                     {7.0 * 86400, UDAT_REL_UNIT_WEEK},   {86400, UDAT_REL_UNIT_DAY},
                                     {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE},
                                     {1, UDAT_REL_UNIT_SECOND}};
    // These values stay when the gap is under one second, and ICU words zero seconds as "now".
    double amount = 0;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const auto& candidate : units) {
        if (size >= candidate.seconds) {
            // Truncation drops the part unit and keeps the sign: 90 seconds ago gives -90 / 60 =
            // -1.5, so -1 minute.
            amount = std::trunc(seconds / candidate.seconds);
            unit = candidate.unit;
            break;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter format(icu::Locale::getDefault(), nullptr, UDAT_STYLE_LONG,
                                          UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString out;
    format.format(amount, unit, out, status);
    if (U_FAILURE(status)) return {};
    return utf8(out);
}

std::string joinedList(const std::vector<std::string>& names) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::ListFormatter> format(icu::ListFormatter::createInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status) || !format) return {};
    std::vector<icu::UnicodeString> items;
    for (const auto& name : names) items.push_back(icu::UnicodeString::fromUTF8(name));
    icu::UnicodeString out;
    format->format(items.data(), int32_t(items.size()), out, status);
    return U_FAILURE(status) ? std::string() : utf8(out);
}

}  // namespace qm::host::views
