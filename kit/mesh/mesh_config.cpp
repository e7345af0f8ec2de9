#include "kit/coding/base64.h"
#include "kit/wire/mesh_types.h"
#include "platform/files/files.h"
#include "platform/settings/settings_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

namespace qm::mesh {
namespace {

using nlohmann::json;

json encodePeer(const MeshPeer& peer) {
    json out = {{"name", peer.name}, {"publicKey", coding::base64Encode(peer.publicKey)}, {"isLighthouse", peer.isLighthouse}};
    if (peer.endpoint) out["endpoint"] = *peer.endpoint;
    if (peer.candidates) out["candidates"] = *peer.candidates;
    if (peer.candidatesUpdated) out["candidatesUpdated"] = peer.candidatesUpdated->secondsSinceReference;
    return out;
}

// A member that is absent or null reads as absent; any other wrong type fails the whole peer.
std::optional<MeshPeer> decodePeer(const json& in) {
    if (!in.is_object()) return std::nullopt;
    const auto name = in.find("name"), key = in.find("publicKey"), lighthouse = in.find("isLighthouse");
    if (name == in.end() || !name->is_string() || key == in.end() || !key->is_string() || lighthouse == in.end() ||
        !lighthouse->is_boolean()) {
        return std::nullopt;
    }
    MeshPeer peer;
    peer.name = name->get<std::string>();
    auto bytes = coding::base64Decode(key->get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    peer.publicKey = std::move(*bytes);
    peer.isLighthouse = lighthouse->get<bool>();
    if (const auto it = in.find("endpoint"); it != in.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        peer.endpoint = it->get<std::string>();
    }
    if (const auto it = in.find("candidates"); it != in.end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        std::vector<std::string> list;
        for (const auto& item : *it) {
            if (!item.is_string()) return std::nullopt;
            list.push_back(item.get<std::string>());
        }
        peer.candidates = std::move(list);
    }
    if (const auto it = in.find("candidatesUpdated"); it != in.end() && !it->is_null()) {
        if (!it->is_number()) return std::nullopt;
        peer.candidatesUpdated = coding::Date{it->get<double>()};
    }
    return peer;
}

enum class ReadOutcome { missing, unreadable, read };

ReadOutcome readFile(const std::string& path, std::string& text) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return ReadOutcome::missing;
    auto read = files::read_plain(path, 16u << 20);
    if (!read.ok()) return ReadOutcome::unreadable;
    text = std::move(*read.value);
    return ReadOutcome::read;
}

}  // namespace

std::optional<std::string> MeshConfig::fileLocation() {
    const auto folder = settings::SettingsStore::appGroupContainer();
    if (!folder) return std::nullopt;
    return (*folder / std::string(fileName)).string();
}

std::string MeshConfig::encode(const MeshConfig& config) {
    json peers = json::array();
    for (const auto& peer : config.peers) peers.push_back(encodePeer(peer));
    json out = {{"peers", std::move(peers)}};
    if (config.hostedRelay) out["hostedRelay"] = *config.hostedRelay;
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<MeshConfig> MeshConfig::decode(std::string_view text) {
    const auto in = json::parse(text, nullptr, false);
    if (in.is_discarded() || !in.is_object()) return std::nullopt;
    const auto peers = in.find("peers");
    if (peers == in.end() || !peers->is_array()) return std::nullopt;
    MeshConfig config;
    for (const auto& item : *peers) {
        auto peer = decodePeer(item);
        if (!peer) return std::nullopt;
        config.peers.push_back(std::move(*peer));
    }
    if (const auto relay = in.find("hostedRelay"); relay != in.end() && !relay->is_null()) {
        if (!relay->is_boolean()) return std::nullopt;
        config.hostedRelay = relay->get<bool>();
    }
    return config;
}

std::optional<MeshConfig> MeshConfig::loadIfReadable(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    std::string text;
    if (readFile(*path, text) != ReadOutcome::read) return std::nullopt;
    return decode(text);
}

MeshConfig MeshConfig::load(const std::optional<std::string>& path) { return loadIfReadable(path).value_or(MeshConfig{}); }

std::optional<MeshConfig> MeshConfig::loadForChange(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    std::string text;
    switch (readFile(*path, text)) {
    case ReadOutcome::missing: return MeshConfig{};
    case ReadOutcome::unreadable: return std::nullopt;
    case ReadOutcome::read: break;
    }
    if (auto config = decode(text)) return config;
    const std::string aside = *path + ".unreadable";
    std::error_code error;
    std::filesystem::remove(aside, error);
    std::filesystem::rename(*path, aside, error);
    if (error) return std::nullopt;
    return MeshConfig{};
}

std::optional<std::string> MeshConfig::save(const std::optional<std::string>& path) const {
    if (!path) return std::string("No such file or directory");
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), error);
    if (error) return error.message();
    if (auto failed = files::replace_file(*path, *path + ".tmp", encode(*this), 0600, true)) return failed->text.empty() ? failed->code.message() : failed->text;
    return std::nullopt;
}

bool MeshConfig::add(MeshPeer peer, const std::optional<std::vector<std::uint8_t>>& own,
                     const std::vector<std::vector<std::uint8_t>>& othersKeys) {
    if (peer.publicKey.size() != 32) return false;
    if (std::find(othersKeys.begin(), othersKeys.end(), peer.publicKey) != othersKeys.end()) return false;
    for (auto& existing : peers) {
        if (existing.publicKey == peer.publicKey) {
            existing = std::move(peer);
            return true;
        }
    }
    const auto address = overlayAddress(peer.publicKey);
    if (own && overlayAddress(*own) == address) return false;
    for (const auto& existing : peers) {
        if (overlayAddress(existing.publicKey) == address) return false;
    }
    peers.push_back(std::move(peer));
    return true;
}

MeshConfig::Changes MeshConfig::changes(const MeshConfig& old) const {
    std::map<std::vector<std::uint8_t>, const MeshPeer*> before;
    for (const auto& peer : old.peers) before[peer.publicKey] = &peer;
    Changes out;
    std::vector<std::vector<std::uint8_t>> demoted;
    for (const auto& peer : peers) {
        const auto it = before.find(peer.publicKey);
        if (it == before.end()) {
            out.update.push_back(peer);
            continue;
        }
        const MeshPeer& was = *it->second;
        if (was.endpoint != peer.endpoint || was.isLighthouse != peer.isLighthouse || was.candidates != peer.candidates ||
            was.candidatesUpdated != peer.candidatesUpdated) {
            out.update.push_back(peer);
            if (was.isLighthouse && !peer.isLighthouse) demoted.push_back(peer.publicKey);
        }
    }
    std::set<std::vector<std::uint8_t>> now;
    for (const auto& peer : peers) now.insert(peer.publicKey);
    for (const auto& peer : old.peers) {
        if (!now.count(peer.publicKey)) out.remove.push_back(peer.publicKey);
    }
    out.remove.insert(out.remove.end(), demoted.begin(), demoted.end());
    return out;
}

std::string MeshConfig::dnsLabel(std::string_view name) {
    std::string label;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == '\'') continue;
        // U+2019, the typographic apostrophe.
        if (c == 0xE2 && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x80 &&
            static_cast<unsigned char>(name[i + 2]) == 0x99) {
            i += 2;
            continue;
        }
        if (std::isalnum(c) && c < 0x80) {
            label.push_back(char(std::tolower(c)));
            continue;
        }
        // Every byte of a character outside ASCII lands here; runs become one "-".
        if (label.empty() || label.back() != '-') label.push_back('-');
    }
    const auto first = label.find_first_not_of('-');
    if (first == std::string::npos) return "device";
    label = label.substr(first, label.find_last_not_of('-') - first + 1);
    return label.substr(0, 63);
}

std::vector<std::pair<std::string, std::string>> MeshConfig::dnsTable() const {
    std::vector<std::pair<std::string, std::string>> table;
    std::set<std::string> taken;
    for (const auto& peer : peers) {
        const auto base = dnsLabel(peer.name);
        std::string name = base + "." + std::string(domain);
        for (int n = 2; taken.count(name); ++n) name = base + "-" + std::to_string(n) + "." + std::string(domain);
        taken.insert(name);
        table.emplace_back(name, overlayAddress(peer.publicKey));
    }
    return table;
}

std::optional<std::string> MeshConfig::hostname(std::span<const std::uint8_t> key) const {
    const auto peer = std::find_if(peers.begin(), peers.end(), [&](const MeshPeer& p) {
        return std::equal(p.publicKey.begin(), p.publicKey.end(), key.begin(), key.end());
    });
    if (peer == peers.end()) return std::nullopt;
    const auto address = overlayAddress(peer->publicKey);
    for (const auto& [name, ip] : dnsTable()) {
        if (ip == address) return name;
    }
    return std::nullopt;
}

}  // namespace qm::mesh
