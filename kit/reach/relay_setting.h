// Where the relay service's base address comes from: the environment variable
// QUILLMERE_RELAY_BASE when it is set and not empty, else the line "relay_base = <address>" of
// the host's configuration file, else the deployment default. The value is taken as written
// (trimmed); a malformed address is refused later, by whoever connects to it, with a clear
// error. Pure functions plus one file read; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::reach {

struct RelaySetting {
    static constexpr std::string_view environmentVariable = "QUILLMERE_RELAY_BASE";
    static constexpr std::string_view fileKey = "relay_base";
    // Configuration files larger than this are not read.
    static constexpr std::size_t fileLimit = 64 * 1024;

    // $XDG_CONFIG_HOME/quillmere/host.conf, else $HOME/.config/quillmere/host.conf (each only
    // when absolute); none when neither is set.
    static std::optional<std::string> configFilePath(const char* xdgConfigHome, const char* home);

    // The value of `fileKey` in a configuration text: lines "name = value", blanks around
    // both ignored, lines starting with '#' and lines without '=' skipped, the last line for
    // a name counts. None when absent or empty.
    // The same reading for any other setting of the file.
    static std::optional<std::string> fromConfigText(std::string_view text, std::string_view key = fileKey);

    // The environment's value wins, then the file's line for `key`, then `fallback`.
    static std::string choose(const char* environment, const std::optional<std::string>& configText,
                              std::string_view fallback, std::string_view key = fileKey);

    // The text of the configuration file at `path`; none when it is missing, unreadable, not a
    // regular file or larger than `fileLimit`.
    static std::optional<std::string> readConfigFile(const std::string& path);

    // The setting as this process sees it now.
    static std::string current(std::string_view fallback);
};

struct InviteRendezvous {
    // The relay service's HTTPS base address: the QUILLMERE_RELAY_BASE setting of the
    // environment when set, else "relay_base" of the host's configuration file, else the
    // deployment default. Fixed on first use.
    static const std::string& defaultRelay();
    static constexpr std::string_view deploymentDefaultRelay = "https://relay.quillmere.app";
};

}  // namespace qm::reach
