#include "kit/reach/relay_setting.h"

#include <filesystem>

#include "platform/files/files.h"

#include <cstdlib>

namespace qm::reach {

namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> RelaySetting::configFilePath(const char* xdgConfigHome, const char* home) {
    if (xdgConfigHome && xdgConfigHome[0] == '/') return std::string(xdgConfigHome) + "/quillmere/host.conf";
    if (home && home[0] == '/') return std::string(home) + "/.config/quillmere/host.conf";
    return std::nullopt;
}

std::optional<std::string> RelaySetting::fromConfigText(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        if (trim(line.substr(0, equals)) != key) continue;
        const std::string_view value = trim(line.substr(equals + 1));
        found = value.empty() ? std::nullopt : std::optional<std::string>(value);
    }
    return found;
}

std::string RelaySetting::choose(const char* environment, const std::optional<std::string>& configText,
                                 std::string_view fallback, std::string_view key) {
    if (environment) {
        const std::string_view value = trim(environment);
        if (!value.empty()) return std::string(value);
    }
    if (configText) {
        if (auto value = fromConfigText(*configText, key)) return *value;
    }
    return std::string(fallback);
}

std::optional<std::string> RelaySetting::readConfigFile(const std::string& path) {
    // The person's own file, read as them: one kept elsewhere and linked here (with the rest of
    // their settings) is followed to where it lives.
    std::error_code error;
    const auto real = std::filesystem::canonical(path, error);
    auto text = files::read_plain(error ? path : real.string(), fileLimit);
    if (!text.ok()) return std::nullopt;
    return std::move(*text.value);
}

std::string RelaySetting::current(std::string_view fallback) {
    const char* environment = std::getenv(std::string(environmentVariable).c_str());
    std::optional<std::string> configText;
    if (!environment || trim(environment).empty()) {
        if (auto path = configFilePath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")))
            configText = readConfigFile(*path);
    }
    return choose(environment, configText, fallback);
}

const std::string& InviteRendezvous::defaultRelay() {
    static const std::string value = RelaySetting::current(deploymentDefaultRelay);
    return value;
}

}  // namespace qm::reach
