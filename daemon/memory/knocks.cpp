/*
 * Reads the addresses that devices left when they knocked and hands the fresh ones to the running
 * node. read parses the file and passes it to set, which keeps the usable entries by key; apply
 * then compares that table with the configured peers, the clock and the times already given.
 */
#include "daemon/memory/knocks.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/json/reader.h"
#include "core/keys/key_text.h"
#include "platform/files/files.h"
#include "platform/files/service_paths.h"

namespace quillmere_net::daemon {

std::optional<KnockFile> KnockFile::parse(std::string_view text) {
    KnockFile file;
    auto read_knocked = [](json::Reader& r) {
        Knocked k;
        const json::Field fields[] = {
            {"candidates", true, [&](json::Reader& e) { e.list([&](json::Reader& s) { k.candidates.push_back(s.string()); }); }},
            {"sent", true, [&](json::Reader& e) { k.sent = e.unsigned_int(std::numeric_limits<std::uint64_t>::max(), "u64"); }},
        };
        r.record("Knocked", fields, json::Unknown::skip);
        return k;
    };
    const json::Field fields[] = {
        {"peers", false, [&](json::Reader& e) {
             e.map([&](json::Reader& v, std::string key) { file.peers[std::move(key)] = read_knocked(v); });
         }},
    };
    // The reader returns an error when the text doesn't read, and the partly filled file is then
    // dropped.
    if (json::read_text(text, [&](json::Reader& r) { r.record("KnockFile", fields, json::Unknown::skip); }))
        return std::nullopt;
    return file;
}

void Knocks::read(const std::string& path) {
    auto text = qm::files::read_plain(path, qm::paths::knocks_file_limit);
    std::optional<KnockFile> file;
    if (text.ok()) file = KnockFile::parse(*text.value);
    set(file ? *file : KnockFile{});
}

void Knocks::set(const KnockFile& file) {
    std::map<Key32, Knock> table;
    // Names come in byte order, so a later spelling of the same key replaces an earlier one.
    for (const auto& [name, knocked] : file.peers) {
        auto key = keys::unhex32(name);
        if (!key) continue;
        Knock k;
        k.sent = knocked.sent;
        for (const std::string& text : knocked.candidates) {
            // Only addresses that parse count towards the limit, so unreadable ones take no place.
            if (k.addresses.size() == max_addresses) break;
            if (auto a = json::parse_socket_address(text)) k.addresses.push_back(*a);
        }
        // An entry without a usable address doesn't replace an earlier spelling of the same key
        // that had one.
        if (k.addresses.empty()) continue;
        table[*key] = std::move(k);
    }
    knocks_ = std::move(table);
    // Runs after the new table is in place. A key that left the table loses its applied time, so
    // if it comes back with the same sent time it is given again.
    std::erase_if(applied_, [&](const auto& e) { return !knocks_.count(e.first); });
}

int Knocks::apply(RunningNode& node, const std::vector<PeerEntry>& peers, std::uint64_t now) {
    if (peers.empty()) return 0;
    int given = 0;
    for (const auto& [key, knock] : knocks_) {
        const auto& wanted = key;  // clang 14 cannot capture a structured binding in a lambda
        const bool configured = std::any_of(peers.begin(), peers.end(), [&](const PeerEntry& p) {
            auto k = keys::unhex32(p.public_key);
            return k && *k == wanted;
        });
        if (!configured) continue;
        // Comparing before subtracting keeps the unsigned difference from wrapping. With now at
        // 1000, sent times from 100 to 1060 pass, while 99 and 1061 don't.
        const bool too_new = knock.sent > now && knock.sent - now > 60;
        const bool too_old = now > knock.sent && now - knock.sent > 900;
        if (too_new || too_old) continue;
        // Any different sent time counts as a new knock, even an earlier one.
        if (auto it = applied_.find(key); it != applied_.end() && it->second == knock.sent) continue;
        std::vector<std::string> candidates;
        for (const auto& a : knock.addresses) candidates.push_back(a.text());
        // The time is noted only when the node takes the candidates, so a refused knock is tried
        // again on the next call while it is still fresh.
        if (node.set_peer_candidates(key, candidates, std::chrono::steady_clock::now())) {
            applied_[key] = knock.sent;
            ++given;
        }
    }
    return given;
}

}  // namespace quillmere_net::daemon
