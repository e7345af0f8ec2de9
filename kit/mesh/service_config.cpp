/*
 * Turns the host's view of its peers and helpers into the JSON text the network daemon reads. One
 * pass over the peers looks up each key in the rule, deadline, reach, offsite and own tables and
 * adds optional fields from what it finds; a second pass adds the helpers whose key no peer has.
 * Peers, endpoints, rules and reach keys that fail a check are dropped with a line in the skipped
 * list, and the call goes on. The root object is put together last and only then written as text.
 */
#include "kit/mesh/service_config.h"

#include "kit/mesh/access_rules.h"
#include "kit/mesh/callable_address.h"
#include "kit/mesh/service_knocks.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace qm::mesh {
namespace {

std::int64_t secondsSince1970(coding::Date date) {
    const double seconds = std::trunc(date.unixSeconds());
    // The daemon reads an unsigned number: dates before 1970 are written as 0.
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    // The largest signed 64-bit value is about 9.22e18 and casting a double beyond it is
    // undefined, so the cap sits just below. NaN and infinity have already returned 0.
    if (seconds >= 9.2e18) return INT64_MAX;
    return static_cast<std::int64_t>(seconds);
}

// Keys keep their order. When no key has 32 bytes the result is an empty array, so the caller
// still writes "reach" and the entry stays distinct from one without a reach list.
nlohmann::json hexKeys(const std::vector<coding::Bytes>& keys, const std::string& owner,
                       std::vector<std::string>& skipped) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& key : keys) {
        if (key.size() == 32) out.push_back(hexKey(key));
        else skipped.push_back("peer " + owner + ": reach key of " + std::to_string(key.size()) + " bytes left out");
    }
    return out;
}

}  // namespace

Expected<ServiceConfig::Document, std::string> ServiceConfig::json(const Inputs& in) {
    Document document;
    std::set<coding::Bytes> peerKeys;
    for (const auto& peer : in.peers) peerKeys.insert(peer.publicKey);

    nlohmann::json peers = nlohmann::json::array();
    for (const auto& peer : in.peers) {
        if (peer.publicKey.size() != 32) {
            document.skipped.push_back("peer " + peer.name + ": key of " + std::to_string(peer.publicKey.size()) +
                                       " bytes, left out");
            continue;
        }
        const auto& key = peer.publicKey;
        nlohmann::json entry{{"name", peer.name}, {"public_key", hexKey(key)}, {"lighthouse", peer.isLighthouse}};
        if (!in.offsite.empty() && in.offsite.count(key)) entry["offsite"] = true;
        const auto reach = in.reach.find(key);
        // A reach entry for the key, even an empty list, suppresses the "own" mark.
        if (in.own.count(key) && reach == in.reach.end()) entry["own"] = true;
        if (const auto d = in.deadlines.find(key); d != in.deadlines.end())
            entry["expires_at"] = secondsSince1970(d->second);
        if (peer.endpoint) {
            if (CallableAddress::isSocketAddress(*peer.endpoint)) entry["endpoint"] = *peer.endpoint;
            else document.skipped.push_back("peer " + peer.name + ": endpoint " + *peer.endpoint + " left out");
        }
        // A missing rule list and an empty one both leave "allow" out. Of two rules where one
        // cannot be normalized, the other is written and the bad one reported.
        if (const auto rules = in.rules.find(key); rules != in.rules.end() && !rules->second.empty()) {
            nlohmann::json allow = nlohmann::json::array();
            for (const auto& rule : rules->second) {
                if (auto normal = MeshAccessRules::normalize(rule)) allow.push_back(std::move(*normal));
                else document.skipped.push_back("peer " + peer.name + ": rule " + rule + " left out");
            }
            // A list whose every rule was dropped must not widen to everything.
            if (allow.empty()) allow.push_back("tcp:0");
            entry["allow"] = std::move(allow);
        }
        if (reach != in.reach.end()) entry["reach"] = hexKeys(reach->second, peer.name, document.skipped);
        peers.push_back(std::move(entry));
    }
    for (const auto& helper : in.helpers) {
        // A helper that is also a peer keeps just its peer entry, so the peer's settings win.
        // Helpers dropped here add no line to the skipped list.
        if (helper.publicKey.size() != 32 || peerKeys.count(helper.publicKey)) continue;
        nlohmann::json entry{{"name", helper.name},
                             {"public_key", hexKey(helper.publicKey)},
                             {"lighthouse", false},
                             {"helper", true}};
        if (helper.reach) entry["reach"] = hexKeys(*helper.reach, helper.name, document.skipped);
        if (helper.expires) entry["expires_at"] = secondsSince1970(*helper.expires);
        peers.push_back(std::move(entry));
    }

    nlohmann::json root{{"listen_port", in.port},
                        {"lighthouse", in.lighthouse},
                        {"score", in.score},
                        {"capable", in.capable},
                        {"role", in.role},
                        {"advertise", in.advertise},
                        {"relay_allowed", relayAllowed(in.service, in.homeOnly)},
                        {"stun", true},
                        {"peers", std::move(peers)}};
    if (in.service.person) root["service"] = {{"allowed", in.service.person->allowed}, {"at", in.service.person->at}};
    if (in.service.offHere) root["service_off_here"] = *in.service.offHere;
    if (in.homeOnly) root["home_only"] = true;
    try {
        // Names are copied in unchecked, and dump throws on text that is not valid UTF-8, so the
        // exception becomes the error result here.
        document.text = root.dump(2);
    } catch (const nlohmann::json::exception& error) {
        return unexpected(std::string(error.what()));
    }
    return document;
}

}  // namespace qm::mesh
