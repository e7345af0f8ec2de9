#include "host/shell/app/send_url.h"

#include "kit/coding/hex_digit.h"

#include <sys/stat.h>

#include <optional>

namespace qm::host::app {

namespace {

// Percent-decoding as URL components do it ('+' stays '+'); a broken escape fails the value.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = coding::hexDigitValue(text[i + 1]), low = coding::hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(char(high * 16 + low));
        i += 2;
    }
    return out;
}

}  // namespace

std::vector<std::string> sendUrlFiles(std::string_view url) {
    constexpr std::string_view prefix = "quillmere-host://send";
    if (url.substr(0, prefix.size()) != prefix) return {};
    std::string_view rest = url.substr(prefix.size());
    // The host ends at the path, the query or the fragment; "send" must be all of it.
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return {};
    rest = rest.substr(0, rest.find('#'));
    const auto question = rest.find('?');
    if (question == std::string_view::npos) return {};
    std::string_view query = rest.substr(question + 1);
    std::vector<std::string> files;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) continue;  // an item without a value
        const auto name = percentDecoded(item.substr(0, equals));
        if (!name || *name != "file") continue;
        auto value = percentDecoded(item.substr(equals + 1));
        // A path with a NUL byte cannot name a file; it is dropped like any value that isn't a path.
        if (!value || value->empty() || value->front() != '/' || value->find('\0') != std::string::npos) continue;
        files.push_back(std::move(*value));
    }
    return files;
}

std::vector<std::string> regularFilesToSend(std::string_view url, const std::function<void(const std::string&)>& log) {
    const auto files = sendUrlFiles(url);
    std::vector<std::string> regular;
    if (files.empty()) return regular;
    log("file manager: " + std::to_string(files.size()) + " item(s) to send");
    for (const auto& file : files) {
        struct stat info {};
        if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) regular.push_back(file);
        else log("file manager: " + file + " is not a regular file; it is not sent");
    }
    return regular;
}

}  // namespace qm::host::app
