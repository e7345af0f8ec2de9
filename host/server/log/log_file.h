// The host log file: one line per message, "<UTC time with milliseconds> <message>", appended in
// the background on the serial queue "quillmere.logfile" in the order of the calls. A file that
// has grown past 2,000,000 bytes is deleted before the next line, which starts it anew. Nothing is
// ever reported: a file that cannot be written leaves the log on standard output alone.
// append() may be called from any thread and never waits for the disk.
#pragma once

#include "kit/runtime/clocks.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qm::runtime {
class SerialQueue;
}

namespace qm::host {

inline constexpr std::uintmax_t logFileLimit = 2'000'000;

class LogFile {
public:
    // Creates the file's folder (0700) if it is missing; a failure is ignored.
    explicit LogFile(std::filesystem::path file);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // $XDG_STATE_HOME/quillmere/logs/Quillmere Host.log, else under ~/.local/state; nothing
    // when neither variable is set.
    static std::optional<std::filesystem::path> defaultPath();

    const std::filesystem::path& path() const { return file_; }
    // Stamps the message with the current wall time and queues its line.
    void append(std::string_view message);
    // Returns once every line queued before the call is written (tests, shutdown).
    void flush();

private:
    void writeLine(const std::string& line) const;

    std::filesystem::path file_;
    std::mutex order_;  // stamp and queue as one step, so stamps rise in file order
    std::unique_ptr<runtime::SerialQueue> queue_;
};

// "2026-03-01T17:05:09.042Z".
std::string logTimestamp(runtime::WallTime time);

// The message as one physical line: bytes below 0x20 and 0x7F become "\xNN", so no message
// (a peer-chosen device name, say) can start a line of its own.
std::string oneLine(std::string_view message);

}  // namespace qm::host
