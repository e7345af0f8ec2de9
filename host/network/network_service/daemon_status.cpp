/*
 * Reads the daemon's status file and the end of its log, answering nothing whenever a check or a
 * read fails. readStatus opens the file first and then checks the open descriptor, so the file
 * that was checked is the file that is read; listenPort builds on it and falls back to the default
 * port. lastDaemonFailure splits the log's tail into lines and searches them from the end.
 */
#include "host/network/network_service/daemon_status.h"

#include "kit/text/text_rules.h"
#include "platform/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::host {
namespace {

std::chrono::system_clock::time_point modified(const struct stat& info) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// The length of the line break that starts at `i` of valid UTF-8 (LF, VT, FF, CR, NEL, LINE
// SEPARATOR, PARAGRAPH SEPARATOR), or 0.
std::size_t lineBreakAt(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // A CR followed by LF counts as two breaks of one byte each; the caller drops the empty line
    // between them.
    if (b >= 0x0A && b <= 0x0D) return 1;
    if (s.compare(i, 2, "\xC2\x85") == 0) return 2;
    if (s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0) return 3;
    return 0;
}

// The line without its leading UTC time "YYYY-MM-DD hh:mm:ssZ ", or nothing when it has none.
std::optional<std::string_view> afterTime(std::string_view line) {
    // Each '0' stands for a digit and every other character for itself; only the form is checked,
    // not the ranges. The shape is 21 characters long, so "2026-12-29 19:40:00Z quillmered: x"
    // gives "quillmered: x".
    constexpr std::string_view shape = "0000-00-00 00:00:00Z ";
    if (line.size() < shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = line[i];
        if (shape[i] == '0' ? (c < '0' || c > '9') : c != shape[i]) return std::nullopt;
    }
    return line.substr(shape.size());
}

}  // namespace

std::optional<DaemonStatus> DaemonStatus::decode(std::string_view text) {
    auto status = coding::decode<DaemonStatus>(coding::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!status) return std::nullopt;
    return std::move(*status);
}

std::optional<DaemonStatus> DaemonFiles::readStatus(const std::string& path, std::chrono::system_clock::time_point now,
                                                    uid_t owner) {
    // O_NONBLOCK keeps the open from waiting on a FIFO at this path, which only the S_ISREG check
    // below can turn away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    files::File file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode) || info.st_uid != owner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    const auto when = modified(info);
    // With `now` at 100 s, a file of 90 s is too old (10 >= 10) and one of 91 s passes; ahead of
    // time, 110 s still passes and 111 s does not.
    if (now - when >= freshness || when - now > freshness) return std::nullopt;
    if (static_cast<std::uint64_t>(info.st_size) > statusLimit) return std::nullopt;
    // One byte above the limit is asked for, so a file that grew after fstat shows up as too long
    // instead of being decoded from a cut text.
    auto text = files::read_up_to(file, statusLimit + 1);
    if (!text.ok() || text.value->size() > statusLimit) return std::nullopt;
    return DaemonStatus::decode(*text.value);
}

std::uint16_t DaemonFiles::listenPort(const std::string& path, std::chrono::system_clock::time_point now) {
    const auto status = readStatus(path, now);
    if (!status || status->listen_port == 0) return defaultPort;
    return status->listen_port;
}

std::optional<std::string> DaemonFiles::lastDaemonFailure(const std::string& logPath,
                                                          std::chrono::system_clock::time_point since) {
    const int fd = ::open(logPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    files::File file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (modified(info) < since) return std::nullopt;
    const off_t size = info.st_size;
    // A log of 10000 bytes is read from byte 5904, a log of up to 4096 bytes from its start.
    const off_t start = size > off_t(logTail) ? size - off_t(logTail) : 0;
    ::lseek(fd, start, SEEK_SET);
    auto bytes = files::read_up_to(file, logTail);
    if (!bytes.ok()) return std::nullopt;
    // The tail can begin inside a multi-byte character, and lineBreakAt needs valid UTF-8.
    const std::string text = text::repairedUtf8(*bytes.value);

    std::vector<std::string_view> lines;
    std::size_t lineStart = 0;
    // The index goes one step past the text, where a break of length 1 is assumed; that closes a
    // last line without a line break of its own.
    for (std::size_t i = 0; i <= text.size();) {
        const std::size_t length = i < text.size() ? lineBreakAt(text, i) : 1;
        if (length == 0) {
            ++i;
            continue;
        }
        if (i > lineStart) lines.push_back(std::string_view(text).substr(lineStart, i - lineStart));
        i += length;
        lineStart = i;
    }
    // From the end, so the latest message wins. A first line cut by the tail has lost its full
    // time, and afterTime skips it.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const auto message = afterTime(*line);
        if (!message || message->substr(0, messagePrefix.size()) != messagePrefix) continue;
        return text::prefixCharacters(message->substr(messagePrefix.size()), messageCharacters);
    }
    return std::nullopt;
}

}  // namespace qm::host
