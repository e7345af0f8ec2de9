// A bounded, persistent list of failed high-performance attempts (which Mac, which mode, which
// step, why), one JSON object per line of "hp-failures.jsonl" in the user's data folder, oldest
// first. Never reports an error: an unreadable file reads as empty, bad lines are skipped and
// dropped at the next append, failed writes are ignored.
//
// Threads: any; each log serialises its read-modify-writes with its own mutex and an advisory lock
// on a file beside the log, so two logs of one file (or two processes) do not lose each other's
// appends; the file is replaced whole, never seen half written.
//
// Only what the caller gives is stored; the session's secrets (passwords, SRTP keys of media
// answers) must never be put in a reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kit/hp/hp_modes.h"

namespace qm::hp {

class HPFailureLog {
public:
    static constexpr std::size_t reasonCharacters = 300;

    struct Entry {
        std::chrono::system_clock::time_point date;  // stored in whole seconds
        std::string mac;
        HPMode mode = HPMode::classic;
        HPStage stage = HPStage::connect;
        std::string reason;  // cut to 300 user-perceived characters when appended
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // A capacity below 1 becomes 1. Creates nothing on disk.
    HPFailureLog(std::string path, std::int64_t capacity);
    // "hp-failures.jsonl" with capacity 200 in $XDG_DATA_HOME/quillmere, else
    // ~/.local/share/quillmere (the folder is made, private, when missing).
    static HPFailureLog standard();

    void append(Entry entry);
    std::vector<Entry> entries();
    void clear();

    const std::string& path() const { return path_; }
    std::int64_t capacity() const { return capacity_; }

    // One line's JSON object, and back (nothing for a line that does not decode).
    static std::string encodeLine(const Entry& entry);
    static std::optional<Entry> decodeLine(std::string_view line);
    // RFC 3339 in UTC without fractions: 2026-12-16T19:20:05Z; parsing accepts exactly that form.
    static std::string formatDate(std::chrono::system_clock::time_point date);
    static std::optional<std::chrono::system_clock::time_point> parseDate(std::string_view text);

private:
    std::vector<Entry> read() const;

    std::string path_;
    std::int64_t capacity_;
    std::mutex lock_;
};

}  // namespace qm::hp
