/*
 * Keeps a tunnel's text log and its status record on disk, and answers questions about the loaded
 * status. Log writing and reading go through one mutex; the status functions do not take it. A log
 * write trims the file first when the new line would exceed the limit, then appends, and replaces
 * the file when it cannot be opened for appending. Status lookups use the hexadecimal form of a
 * key as the map key. File problems come back as empty results or a reason, or are ignored,
 * according to the operation.
 */
#include "kit/mesh/tunnel_files.h"

#include "kit/mesh/service_knocks.h"
#include "kit/wire/pairing_records.h"
#include "kit/reach/network_info.h"
#include "kit/text/text_rules.h"
#include "platform/files/files.h"
#include "platform/settings/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <ctime>
#include <mutex>

namespace qm::mesh {
namespace {

// A function-local static is created on first use, and the language makes that creation
// thread-safe, so logging works even while other globals are still being initialised.
std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}

// Seconds and milliseconds come from one clock reading, so they cannot disagree: 1500 ms after the
// epoch gives 1970-01-01T00:00:01.500Z.
std::string timeStamp() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(ms % 1000));
    return text;
}

std::optional<std::string> readWhole(const std::filesystem::path& file) {
    auto text = files::read_plain(file.string(), 64 * 1024 * 1024);
    if (!text.ok()) return std::nullopt;
    return std::move(*text.value);
}

// True on success: replace_file returns a failure, and its absence means the bytes were written.
// The ".new" path lies beside the target.
bool replace(const std::filesystem::path& file, std::string_view bytes) {
    return !files::replace_file(file.string(), file.string() + ".new", bytes, 0600, true);
}

std::optional<std::filesystem::path> inContainer(std::string_view name) {
    auto folder = settings::SettingsStore::appGroupContainer();
    if (!folder) return std::nullopt;
    return *folder / std::string(name);
}

}  // namespace

std::optional<std::filesystem::path> TunnelLog::fileURL() { return inContainer(fileName); }

// The cut may fall inside a line, so everything up to the first line feed is dropped. For
// "ab\ncd\nef" and n = 4 the tail is "d\nef" and the result "ef". With n = 5 the tail begins
// exactly at "cd", yet that line is dropped too. A tail without a line feed is returned as it is.
std::string TunnelLog::keepingEnd(std::string_view data, std::size_t n) {
    if (data.size() <= n) return std::string(data);
    const auto tail = data.substr(data.size() - n);
    const auto feed = tail.find('\n');
    if (feed == std::string_view::npos) return std::string(tail);
    return std::string(tail.substr(feed + 1));
}

void TunnelLog::write(std::string_view message, std::string_view source, const std::optional<std::filesystem::path>& file) {
    std::lock_guard lock(logMutex());
    if (!file) return;
    const std::string line =
        timeStamp() + " " + std::string(source) + "[" + std::to_string(::getpid()) + "] " + std::string(message) + "\n";
    auto append = [&]() -> bool {
        // O_APPEND places each write at the current end of the file, even if another process has
        // added lines meanwhile. Without O_CREAT a missing file fails to open, and O_NOFOLLOW
        // refuses a symbolic link as the last path component.
        const int fd = ::open(file->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        files::File out(fd);
        (void)!::write(fd, line.data(), line.size());
        // Reports that the file could be opened, whatever the write itself returned, so only a
        // failed open leads to the replacement below.
        return true;
    };
    struct stat info {};
    if (::stat(file->c_str(), &info) != 0) {
        replace(*file, line);
        return;
    }
    // Trimming comes before the append so the new line is outside the cut. A file of 524200 bytes
    // and a line of 100 make 524300, over 524288, so at most 262144 old bytes remain. If the file
    // cannot be read, it is left untrimmed.
    if (std::size_t(info.st_size) + line.size() > limit) {
        if (const auto content = readWhole(*file)) replace(*file, keepingEnd(*content, limit / 2));
    }
    if (!append()) replace(*file, line);
}

std::string TunnelLog::recent(std::size_t bytes, const std::optional<std::filesystem::path>& file) {
    std::lock_guard lock(logMutex());
    if (!file) return {};
    const auto content = readWhole(*file);
    if (!content) return {};
    // A tail without a line feed can start in the middle of a multi-byte character, so the text is
    // repaired before it is returned.
    return text::repairedUtf8(keepingEnd(*content, bytes));
}

std::optional<std::string> TunnelLog::lastLine(std::string_view source, const std::optional<std::filesystem::path>& file) {
    // The lock is taken inside recent and must not be held here, since std::mutex is not
    // recursive. Only the last 64 KiB are searched; a source whose latest line lies further back
    // yields nothing.
    const std::string text = recent(65536, file);
    // The leading space and the bracket stop "app" from matching a line written by "myapp".
    const std::string marker = " " + std::string(source) + "[";
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const auto line = std::string_view(text).substr(start, end - start);
        // The scan runs oldest to newest and overwrites the result, so the last match remains.
        if (!line.empty() && line.find(marker) != std::string_view::npos) found = std::string(line);
        start = end + 1;
    }
    return found;
}

std::string TunnelLog::safeName(std::string_view name) {
    const auto points = text::codePoints(text::repairedUtf8(name));
    std::string kept;
    for (char32_t cp : points.value_or(std::u32string{})) {
        // Works on whole code points and Unicode categories, so accented and non-Latin letters
        // survive: "é/1" becomes "é-1".
        const auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
        const bool alphanumeric = (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
        if (alphanumeric || cp == ' ' || cp == '-') {
            char buffer[4];
            int32_t length = 0;
            U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(cp));
            kept.append(buffer, std::size_t(length));
        } else {
            kept += '-';
        }
    }
    std::size_t first = 0, last = kept.size();
    while (first < last && (kept[first] == ' ' || kept[first] == '\t')) ++first;
    while (last > first && (kept[last - 1] == ' ' || kept[last - 1] == '\t')) --last;
    // Only a name that is empty or all spaces ends here; "///" has already become "---" and is
    // kept.
    if (first == last) return "device";
    return text::prefixCharacters(std::string_view(kept).substr(first, last - first), 60);
}

std::optional<std::filesystem::path> TunnelStatus::fileURL() { return inContainer(fileName); }

std::optional<TunnelStatus> TunnelStatus::load(const std::optional<std::filesystem::path>& file) {
    if (!file) return std::nullopt;
    const auto content = readWhole(*file);
    if (!content) return std::nullopt;
    // A file that does not decode gives the same empty result as a missing one.
    auto status = coding::decode<TunnelStatus>(
        coding::ByteView(reinterpret_cast<const std::uint8_t*>(content->data()), content->size()));
    if (!status) return std::nullopt;
    return std::move(*status);
}

std::optional<std::string> TunnelStatus::save(const std::optional<std::filesystem::path>& file) const {
    if (!file) return std::string("no such file");
    // Encoding finishes before the file is touched, so a failure here leaves the previous status
    // in place.
    const auto bytes = coding::encode(*this);
    if (!bytes) return bytes.error().text();
    if (auto failure = files::replace_file(file->string(), file->string() + ".new",
                                           std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                           0600, true))
        return failure->text;
    return std::nullopt;
}

void TunnelStatus::remove(const std::optional<std::filesystem::path>& file) {
    if (file) ::unlink(file->c_str());
}

std::string TunnelStatus::hex(coding::ByteView key) { return hexKey(key); }

std::optional<std::string> TunnelStatus::path(coding::ByteView key) const {
    // Matches only entries stored under the lower-case form hex produces; whoever fills paths or
    // health must use the same form.
    const auto it = paths.find(hex(key));
    if (it == paths.end()) return std::nullopt;
    return it->second;
}

std::optional<DeviceHealth> TunnelStatus::healthOf(coding::ByteView key) const {
    const auto name = hex(key);
    // A reported health wins. Both a missing health map and one without this key fall through to a
    // health derived from the path.
    if (health) {
        if (const auto it = health->find(name); it != health->end()) return it->second;
    }
    if (const auto it = paths.find(name); it != paths.end()) return DeviceHealth::fromPath(it->second);
    return std::nullopt;
}

bool TunnelStatus::hasPublicAddress() const {
    for (const auto& candidate : candidates) {
        // Bracketed candidates, the usual form of IPv6 with a port, do not count as public here.
        if (!candidate.empty() && candidate.front() == '[') continue;
        const auto split = pairing::PairingInvite::splitAddress(candidate);
        if (!split) continue;
        // Searching backwards from position 0 tests only the start of the text, and the final dot
        // confines the match to that one block of 256 addresses.
        if (split->first.rfind("192.0.0.", 0) == 0) continue;
        if (!reach::NetworkInfo::isLocal(split->first)) return true;
    }
    return false;
}

bool TunnelStatus::sameAs(const TunnelStatus& other) const {
    // An absent health map differs from an empty one.
    return candidates == other.candidates && paths == other.paths && health == other.health;
}

}  // namespace qm::mesh
