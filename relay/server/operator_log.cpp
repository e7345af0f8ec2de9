/*
 * Counts each kind of refusal or time-out and turns some of them into log lines. The event's enum
 * value indexes both the table of texts and the log's per-kind state, so the two must stay in
 * step. note() counts first and then decides under the mutex whether a line is due, while count()
 * and counts_text() read the atomic counters without that mutex.
 */
#include "relay/server/operator_log.h"

namespace qm::relay {

namespace {
struct Description {
    const char* key;
    const char* text;
};
// Rows stand in the order of Event's enumerators, because event_key() and event_text() index by
// the enum's value. A new event needs its row at the same position and event_kinds raised; a row
// too few would leave null pointers at the end of the table.
constexpr Description descriptions[event_kinds] = {
    {"refused-426", "refused 426: not a WebSocket upgrade"},
    {"refused-404", "refused 404: another path"},
    {"refused-401", "refused 401: no room name"},
    {"refused-400-role", "refused 400: unknown role"},
    {"refused-400-request", "refused 400: unreadable request"},
    {"refused-431", "refused 431: request headers too large"},
    {"refused-503-full", "refused 503: the most links are held"},
    {"refused-503-memory", "refused 503: queued bytes at the memory budget"},
    {"refused-503-stopping", "refused 503: the relay is stopping"},
    {"refused-429-links", "refused 429: an address holds its most links"},
    {"refused-429-rate", "refused 429: an address upgrades too fast"},
    {"closed-busy", "connection closed unanswered: too many handshakes at once"},
    {"closed-tls", "TLS handshake failed"},
    {"timeout-handshake", "timed out in TLS or the upgrade request"},
    {"timeout-idle", "link timed out: nothing received, not even pongs"},
    {"timeout-write-stall", "link closed: its oldest queued message waited past the write-stall limit"},
    {"timeout-partner-wait", "link closed: no partner came within the partner-wait limit"},
    {"closed-oversized", "link closed: message over the size limit"},
    {"refused-knock", "knock refused: wrong request, no capability or unreadable ports"},
    {"refused-503-knocks", "knock refused 503: the most knock capabilities are held"},
    {"refused-429-knocks", "knock refused 429: an address started its most knock capabilities"},
    {"closed-memory", "link closed: the message it was sending did not fit the memory budget"},
    {"refused-board", "note board request refused: unreadable, or no valid proof or challenge"},
    {"refused-507", "note board write refused 507: a zone, an address or the board holds its most notes or bytes"},
    {"refused-503-board", "note board request refused 503: the board is off or its database failed"},
    {"refused-429-board", "note board request refused 429: an address asks too fast"},
};
}  // namespace

const char* event_key(Event event) { return descriptions[static_cast<std::size_t>(event)].key; }
const char* event_text(Event event) { return descriptions[static_cast<std::size_t>(event)].text; }

OperatorLog::OperatorLog(Sink sink, std::chrono::milliseconds gap) : sink_(std::move(sink)), gap_(gap) {}

void OperatorLog::note(Event event, Clock::time_point now) {
    auto& kind = kinds_[static_cast<std::size_t>(event)];
    // Counted before any early return, so the totals include events whose line is held back or
    // that have no sink.
    const auto total = ++kind.count;
    if (!sink_) return;
    std::string line;
    {
        std::lock_guard lock(mutex_);
        if (kind.written && now - kind.last_line < gap_) return;
        line = std::string(event_key(event)) + ": " + event_text(event);
        // The count includes the present event: after a first line at total 1, 41 events held back
        // and one more past the gap give 43 - 1, "(42 since the last such line)".
        if (kind.written) line += " (" + std::to_string(total - kind.at_last_line) + " since the last such line)";
        kind.written = true;
        kind.last_line = now;
        kind.at_last_line = total;
    }
    // Called after the mutex is released, so a slow sink does not block other threads' notes; the
    // sink may therefore be called from several threads at once.
    sink_(line);
}

std::uint64_t OperatorLog::count(Event event) const { return kinds_[static_cast<std::size_t>(event)].count; }

// Gives, for example, "refused-404=3 closed-tls=1", in table order. Counters are loaded one after
// another, so events noted meanwhile may or may not show.
std::string OperatorLog::counts_text() const {
    std::string text;
    for (std::size_t i = 0; i < event_kinds; ++i) {
        const auto n = kinds_[i].count.load();
        if (n == 0) continue;
        if (!text.empty()) text += ' ';
        text += std::string(descriptions[i].key) + "=" + std::to_string(n);
    }
    return text;
}

// Bypasses the counters and the gap: each call reaches the sink if there is one.
void OperatorLog::write(const std::string& line) const {
    if (sink_) sink_(line);
}

}  // namespace qm::relay
