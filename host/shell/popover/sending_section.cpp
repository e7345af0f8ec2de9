/*
 * Turns the list of outgoing transfers into popover rows that are ready to draw. sendingSection
 * walks the list once, picks symbol and colour from the transfer's state and takes the status line
 * from transferStatusText, which words its sizes through fileByteCount. Nothing is kept between
 * calls, so a changed transfer shows only in a section built anew.
 */
#include "host/shell/popover/sending_section.h"

#include "host/wording/linux_words.h"

#include <cmath>
#include <cstdio>

namespace qm::host::popover {

using State = transfers::OutgoingTransfer::State;

std::string fileByteCount(std::uint64_t bytes) {
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    // Kilobytes whole, megabytes with one decimal, larger units with two; trailing zeros go.
    static constexpr struct {
        const char* unit;
        int decimals;
    } units[] = {{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}};
    // The loop tries one unit per turn and moves on while the rounded number would still read 1000
    // or more: 1,200,000 bytes are 1200 KB, which is too many, then 1.2 MB.
    double value = double(bytes) / 1000.0;
    std::size_t i = 0;
    for (;;) {
        const double scale = std::pow(10.0, units[i].decimals);
        const double rounded = std::round(value * scale) / scale;
        // 999.96 MB reads as 1 GB, not 1000 MB.
        if (rounded < 1000.0 || i + 1 == std::size(units)) {
            char text[48];
            std::snprintf(text, sizeof text, "%.*f", units[i].decimals, rounded);
            std::string number = text;
            // Only a number with a point loses zeros: "340" stays as it is, while "2.50" becomes
            // "2.5" and "3.00" becomes "3".
            if (number.find('.') != std::string::npos) {
                while (number.back() == '0') number.pop_back();
                if (number.back() == '.') number.pop_back();
            }
            return number + " " + units[i].unit;
        }
        value /= 1000.0;
        ++i;
    }
}

std::string transferStatusText(const transfers::OutgoingTransfer& t) {
    const auto phone = wording::givenName(t.phone);
    switch (t.state) {
    case State::preparing:
        // While preparing, a missing size is taken to mean that the zip is still being made.
        return t.size ? "Waiting to send to " + phone + "\u2026" : "Zipping for " + phone + "\u2026";
    case State::sending:
        return "To " + phone + " \u00B7 " + fileByteCount(t.sent) + " of " + (t.size ? fileByteCount(*t.size) : "?");
    case State::checking:
        return "To " + phone + " \u00B7 checking\u2026";
    case State::paused:
        return "Waiting for " + phone + " to reconnect";
    case State::delivered:
        return "On " + phone + " \u00B7 Ready to save";
    case State::cancelled:
        return "Cancelled";
    case State::failed:
        return t.reason;
    }
    return {};
}

SendingSection sendingSection(const std::vector<transfers::OutgoingTransfer>& transfers,
                              const std::function<bool(const coding::Uuid&)>& canRetry) {
    SendingSection section;
    for (const auto& t : transfers) {
        SendingRow row;
        row.id = t.id;
        row.name = t.name;
        switch (t.state) {
        case State::preparing:
        case State::sending:
        case State::checking: row.symbol = "arrow.up.circle"; break;
        case State::paused: row.symbol = "pause.circle"; break;
        case State::delivered:
            row.symbol = "checkmark.circle.fill";
            row.color = StateColor::green;
            break;
        case State::cancelled: row.symbol = "xmark.circle"; break;
        case State::failed:
            row.symbol = "exclamationmark.triangle.fill";
            row.color = StateColor::orange;
            break;
        }
        // An empty canRetry means that no row offers Retry; calling an empty std::function would
        // throw.
        row.retry = canRetry && canRetry(t.id);
        row.stop = !t.finished();
        if (t.state == State::sending || t.state == State::checking) {
            // An unknown size gives an empty bar. A size of zero gives a full one, since 0 / 0
            // would be NaN. Otherwise 250 of 1000 bytes gives 0.25.
            row.progress = !t.size ? 0.0 : *t.size == 0 ? 1.0 : double(t.sent) / double(*t.size);
        }
        row.status = transferStatusText(t);
        // One finished transfer is enough to offer Clear, and active ones after it don't take that
        // back.
        section.clear = section.clear || t.finished();
        section.rows.push_back(std::move(row));
    }
    return section;
}

}  // namespace qm::host::popover
