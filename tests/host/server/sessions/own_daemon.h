// A program's own network daemon for the end-to-end tests: the settings that point the host's
// network service at quillmered's service folder (the "external" backend, no outside servers),
// a field of the daemon's status file, and waiting until the daemon has written one.
#pragma once

#include "platform/settings/settings_store.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace qm::test {

// Sets the network service of the program whose HOME is `home` to the daemon in `folder`.
inline void useDaemon(const std::string& home, const std::string& folder) {
    std::filesystem::create_directories(folder);
    settings::SettingsStore store(std::filesystem::path(home) / ".config/quillmere/defaults.json",
                                  settings::SettingsStore::Sharing::lockedFile);
    store.set("networkServiceBackend", std::string("external"));
    store.set("networkServiceFolder", folder);
    store.set("networkDaemonLog", folder + "/daemon.log");
    store.set("stunServers", settings::Value::Array{});
}

// A field of a network daemon's status file as text ("" while it has none).
inline std::string daemonStatus(const std::string& folder, const std::string& field) {
    std::ifstream in(folder + "/status.json");
    const auto status = nlohmann::json::parse(in, nullptr, false);
    if (status.is_discarded() || !status.is_object() || !status.contains(field) || status[field].is_null()) return {};
    const auto& value = status[field];
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Whether the daemon in `folder` wrote its status (with its overlay address) within 10 s.
inline bool daemonReady(const std::string& folder) {
    for (int i = 0; i < 100; ++i) {
        if (!daemonStatus(folder, "overlay_ip").empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace qm::test
