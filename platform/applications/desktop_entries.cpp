// Desktop entries are line-based "key=value" groups; only the main group's unlocalised keys
// matter here. Values use the backslash escapes \s \n \t \r \\; booleans are "true"/"false".
#include "platform/applications/desktop_entries.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace qm::platform_applications {
namespace {

namespace fs = std::filesystem;

// Desktop entries are small; anything larger is not one.
constexpr std::uintmax_t maxEntryBytes = 1 << 20;

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        unsigned cp;
        if (c < 0x80) { ++i; continue; }
        if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
        else return false;
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string unescape(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (v[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default: out += '\\'; out += v[i]; break;  // other escapes belong to Exec's own quoting
        }
    }
    return out;
}

bool executableOnPath(const std::string& program) {
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace

bool DesktopEntry::listable() const {
    return type == "Application" && !name.empty() && !exec.empty() && !noDisplay && !hidden;
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text) {
    if (!validUtf8(text)) return std::nullopt;
    DesktopEntry e;
    bool inMain = false, sawMain = false;
    std::map<std::string, std::string, std::less<>> keys;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Keys of a group repeated later count once: the first [Desktop Entry] group decides.
            inMain = line == "[Desktop Entry]" && !sawMain;
            sawMain = sawMain || inMain;
            continue;
        }
        if (!inMain) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        auto key = trim(line.substr(0, eq));
        if (key.find('[') != std::string_view::npos) continue;  // a localised variant
        keys.try_emplace(std::string(key), unescape(trim(line.substr(eq + 1))));
    }
    if (!sawMain) return std::nullopt;
    auto get = [&](std::string_view k) {
        auto it = keys.find(k);
        return it == keys.end() ? std::string{} : it->second;
    };
    e.type = get("Type");
    e.name = get("Name");
    e.icon = get("Icon");
    e.exec = get("Exec");
    e.tryExec = get("TryExec");
    e.noDisplay = get("NoDisplay") == "true";
    e.hidden = get("Hidden") == "true";
    return e;
}

std::vector<std::string> applicationFolders() {
    std::vector<std::string> out;
    const char* home = std::getenv("XDG_DATA_HOME");
    if (home && *home == '/') {
        out.push_back(std::string(home) + "/applications");
    } else if (const char* h = std::getenv("HOME"); h && *h == '/') {
        out.push_back(std::string(h) + "/.local/share/applications");
    }
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::istringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
    std::string dir;
    while (std::getline(list, dir, ':'))
        if (!dir.empty() && dir.front() == '/') out.push_back(dir + "/applications");
    return out;
}

std::optional<std::string> desktopFileID(std::string_view relativePath) {
    constexpr std::string_view suffix = ".desktop";
    if (relativePath.size() <= suffix.size() || !relativePath.ends_with(suffix)) return std::nullopt;
    std::string id(relativePath.substr(0, relativePath.size() - suffix.size()));
    std::replace(id.begin(), id.end(), '/', '-');
    return id;
}

bool plausibleID(std::string_view id) {
    if (id.empty() || id.size() > 255 || id.find('/') != std::string_view::npos ||
        id.find("..") != std::string_view::npos)
        return false;
    return std::none_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string execProgram(std::string_view exec) {
    exec = trim(exec);
    std::string out;
    if (!exec.empty() && exec.front() == '"') {
        for (std::size_t i = 1; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
            out += exec[i];
        }
        return out;
    }
    return std::string(exec.substr(0, exec.find_first_of(" \t")));
}

std::vector<DesktopApp> scanApplications(const std::vector<std::string>& folders) {
    std::map<std::string, std::optional<DesktopApp>> byID;  // nullopt: claimed by an unlistable entry
    for (const auto& folder : folders) {
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
        if (ec) continue;
        std::vector<std::pair<std::string, std::string>> found;  // id, path
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            if (!it->is_regular_file(ec)) continue;
            auto rel = fs::relative(it->path(), folder, ec);
            if (ec) continue;
            if (auto id = desktopFileID(rel.string())) found.emplace_back(*id, it->path().string());
        }
        std::sort(found.begin(), found.end());
        for (auto& [id, path] : found) {
            if (byID.count(id)) continue;
            std::error_code sec;
            auto size = fs::file_size(path, sec);
            if (sec || size > maxEntryBytes) continue;
            std::ifstream in(path, std::ios::binary);
            if (!in) continue;
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto entry = parseDesktopEntry(text);
            if (!entry) continue;
            if (!entry->listable() || (!entry->tryExec.empty() && !executableOnPath(entry->tryExec))) {
                byID.emplace(id, std::nullopt);
                continue;
            }
            byID.emplace(id, DesktopApp{id, path, std::move(*entry)});
        }
    }
    std::vector<DesktopApp> out;
    for (auto& [id, app] : byID)
        if (app) out.push_back(std::move(*app));
    return out;
}

}  // namespace qm::platform_applications
