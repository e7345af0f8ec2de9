#include "kit/hp/hp_failure_log.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "kit/coding/json_coding.h"
#include "kit/text/text_rules.h"
#include "platform/files/files.h"

namespace qm::hp {

namespace {

constexpr std::size_t maxFileBytes = 16 << 20;

std::string dataFolder() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/quillmere";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/share/quillmere";
}

bool digits(std::string_view s, std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

HPFailureLog::HPFailureLog(std::string path, std::int64_t capacity)
    : path_(std::move(path)), capacity_(capacity < 1 ? 1 : capacity) {}

HPFailureLog HPFailureLog::standard() {
    const std::string folder = dataFolder();
    std::error_code ignored;
    if (!std::filesystem::exists(folder, ignored)) {
        std::filesystem::create_directories(folder, ignored);
        ::chmod(folder.c_str(), 0700);
    }
    return HPFailureLog(folder + "/hp-failures.jsonl", 200);
}

std::string HPFailureLog::formatDate(std::chrono::system_clock::time_point date) {
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(date));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::optional<std::chrono::system_clock::time_point> HPFailureLog::parseDate(std::string_view s) {
    if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z') {
        return std::nullopt;
    }
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || !digits(s, 5, 2, month) || !digits(s, 8, 2, day) || !digits(s, 11, 2, hour) ||
        !digits(s, 14, 2, minute) || !digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    // The clock counts nanoseconds from 1970 in 64 bits, so it holds 1677-09 to 2262-04: dates in
    // the years it covers whole are kept, others cannot be held.
    if (year < 1678 || year > 2261) return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string HPFailureLog::encodeLine(const Entry& e) {
    coding::WriteSession session;
    coding::Writer w = session.root();
    w.member("date").string(formatDate(e.date));
    w.member("mac").string(e.mac);
    w.member("mode").signedInteger(rawValue(e.mode));
    w.member("stage").string(rawValue(e.stage));
    w.member("reason").string(e.reason);
    auto bytes = session.finish();
    if (!bytes) return {};
    return std::string(bytes->begin(), bytes->end());
}

std::optional<HPFailureLog::Entry> HPFailureLog::decodeLine(std::string_view line) {
    coding::ReadSession session(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    coding::Reader r = session.root();
    if (!r.expectObject()) return std::nullopt;
    const std::string date = r.member("date").string();
    std::string mac = r.member("mac").string();
    const std::int64_t mode = r.member("mode").signedInteger(-1000, 1000);
    const std::string stage = r.member("stage").string();
    std::string reason = r.member("reason").string();
    if (session.failed()) return std::nullopt;
    const auto when = parseDate(date);
    const auto m = modeFromRaw(mode);
    const auto s = stageFromRaw(stage);
    if (!when || !m || !s) return std::nullopt;
    return Entry{*when, std::move(mac), *m, *s, std::move(reason)};
}

std::vector<HPFailureLog::Entry> HPFailureLog::read() const {
    std::vector<Entry> out;
    auto text = files::read_plain(path_, maxFileBytes);
    if (!text.ok()) return out;
    std::string_view rest = *text.value;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty()) continue;
        if (auto entry = decodeLine(line)) out.push_back(std::move(*entry));
    }
    return out;
}

void HPFailureLog::append(Entry entry) {
    std::lock_guard guard(lock_);
    auto fileLock = files::Lock::acquire(path_ + ".lock");
    std::vector<Entry> list = read();
    entry.reason = text::prefixCharacters(entry.reason, reasonCharacters);
    entry.date = std::chrono::floor<std::chrono::seconds>(entry.date);
    list.push_back(std::move(entry));
    if (list.size() > std::size_t(capacity_)) list.erase(list.begin(), list.end() - capacity_);
    std::string text;
    for (const auto& e : list) {
        std::string line = encodeLine(e);
        if (line.empty()) continue;
        text += line;
        text += '\n';
    }
    (void)files::replace_file(path_, path_ + ".new", text, 0600, false);
}

std::vector<HPFailureLog::Entry> HPFailureLog::entries() {
    std::lock_guard guard(lock_);
    return read();
}

void HPFailureLog::clear() {
    std::lock_guard guard(lock_);
    auto fileLock = files::Lock::acquire(path_ + ".lock");
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

}  // namespace qm::hp
