#include "host/server/sessions/system_names.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qm::host::server {

namespace {

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string unquote(std::string_view raw) {
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (quote != 0 && c == quote) {
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
            out.push_back(raw[++i]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::optional<std::string> assignedValue(std::string_view fileText, std::string_view key) {
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start <= fileText.size()) {
        auto end = fileText.find('\n', start);
        if (end == std::string_view::npos) end = fileText.size();
        const std::string line = trimmed(fileText.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos || trimmed(std::string_view(line).substr(0, equals)) != key) continue;
        found = unquote(trimmed(std::string_view(line).substr(equals + 1)));  // the last assignment wins
    }
    return found;
}

std::string computerName(std::optional<std::string_view> machineInfo, std::optional<std::string> hostName) {
    if (machineInfo) {
        if (auto pretty = assignedValue(*machineInfo, "PRETTY_HOSTNAME"); pretty && !trimmed(*pretty).empty()) {
            return *pretty;
        }
    }
    if (hostName && !hostName->empty()) return *hostName;
    return "Computer";
}

std::string computerName() {
    const auto info = readFile("/etc/machine-info");
    std::optional<std::string> hostName;
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) == 0) hostName = std::string(buffer);
    return computerName(info ? std::optional<std::string_view>(*info) : std::nullopt, hostName);
}

namespace {

// The user's folder names: XDG_DOWNLOAD_DIR and the rest, as xdg-user-dirs keeps them.
std::optional<std::string> userDirs() {
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) config = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) config = std::filesystem::path(home) / ".config";
    if (config.empty()) return std::nullopt;
    return readFile(config / "user-dirs.dirs");
}

}  // namespace

std::filesystem::path downloadsFolder() {
    const char* home = std::getenv("HOME");
    if (const auto text = userDirs()) {
        if (auto value = assignedValue(*text, "XDG_DOWNLOAD_DIR")) {
            std::string path = *value;
            if (path.rfind("$HOME", 0) == 0 && home) path = std::string(home) + path.substr(5);
            if (!path.empty() && path[0] == '/') return path;
        }
    }
    if (home && *home == '/') return std::filesystem::path(home) / "Downloads";
    std::error_code error;
    return std::filesystem::temp_directory_path(error);
}

bool downloadsFolderNamed() {
    const auto text = userDirs();
    return text && assignedValue(*text, "XDG_DOWNLOAD_DIR");
}

}  // namespace qm::host::server
