/*
 * Builds note board requests and posts them. A zone's signing key is derived from a secret, and
 * its signature over a challenge travels beside the zone's id, so a challenge has to be in hand
 * before a body can be built. board_request runs the whole path: it fetches a challenge, has
 * board_body sign it for the zones and posts the result.
 */
#include "tests/relay/client/board_client.h"

#include "constants/relay_labels.h"

namespace qm::test {

namespace {
crypto::ByteView view(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }
}  // namespace

TestZone TestZone::of(std::uint8_t fill) {
    const std::vector<std::uint8_t> secret(32, fill);
    TestZone zone;
    zone.seed = crypto::hmac_sha256(secret, view(constants::board_zone_key_label));
    zone.id = crypto::ed25519_public(zone.seed);
    return zone;
}

std::string TestZone::id_text() const { return crypto::base64url_encode(id); }

// The signed bytes are the label, the raw bytes of the id (not id_text) and the challenge as text,
// with nothing between them. A signature holds only for these exact bytes in this order.
std::string TestZone::proof(const std::string& challenge) const {
    std::string message(constants::board_proof_label);
    message.append(reinterpret_cast<const char*>(id.data()), id.size());
    message += challenge;
    return crypto::base64url_encode(crypto::ed25519_sign(seed, view(message)));
}

// board_request does not stop on an empty challenge: it still posts, so a failed fetch shows in
// the second answer.
std::string board_challenge(const RelayAddress& to) {
    const auto answer = http_request(to, "POST", "/v1/board/challenge");
    return answer.status == 200 ? answer.body : std::string();
}

std::string board_challenge(std::uint16_t port, const std::string& source) {
    return board_challenge(RelayAddress{port, "127.0.0.1", nullptr, source});
}

std::string board_body(const std::string& challenge, const std::vector<ZoneOps>& zones) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& zone : zones) {
        // Another prover changes both the signing key and the id inside the signed message, while
        // the entry still names the zone's own id.
        const TestZone& prover = zone.prover ? *zone.prover : *zone.zone;
        list.push_back({{"zone", zone.zone->id_text()}, {"proof", prover.proof(challenge)}, {"ops", zone.ops}});
    }
    return nlohmann::json{{"challenge", challenge}, {"zones", list}}.dump();
}

HttpAnswer board_request(const RelayAddress& to, const std::vector<ZoneOps>& zones) {
    const auto challenge = board_challenge(to);
    return http_request(to, "POST", "/v1/board", {{"Content-Type", "application/json"}}, board_body(challenge, zones));
}

HttpAnswer board_request(std::uint16_t port, const std::vector<ZoneOps>& zones, const std::string& source) {
    return board_request(RelayAddress{port, "127.0.0.1", nullptr, source}, zones);
}

std::string watch_body(const std::string& challenge, const std::vector<const TestZone*>& zones) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto* zone : zones) list.push_back({{"zone", zone->id_text()}, {"proof", zone->proof(challenge)}});
    return nlohmann::json{{"challenge", challenge}, {"zones", list}}.dump();
}

nlohmann::json write_op(const std::vector<std::pair<std::string, std::string>>& notes) {
    // Begun as an object so that no notes gives {} rather than null; a name listed twice keeps its
    // last text.
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [name, text] : notes) map[name] = crypto::base64_encode(view(text));
    return {{"op", "write"}, {"notes", map}};
}
nlohmann::json create_op(const std::string& name, const std::string& text) {
    return {{"op", "create"}, {"name", name}, {"note", crypto::base64_encode(view(text))}};
}
nlohmann::json read_op(const std::vector<std::string>& names) { return {{"op", "read"}, {"names", names}}; }
nlohmann::json delete_op(const std::vector<std::string>& names) { return {{"op", "delete"}, {"names", names}}; }
nlohmann::json all_op() { return {{"op", "all"}}; }

// A result without notes gives an empty map, and a note whose Base64 does not decode is left out.
std::map<std::string, std::string> notes_of(const nlohmann::json& result) {
    std::map<std::string, std::string> out;
    if (!result.is_object() || !result.contains("notes")) return out;
    for (const auto& [name, value] : result["notes"].items()) {
        const auto bytes = crypto::base64_decode(value.get<std::string>());
        if (bytes) out[name] = std::string(bytes->begin(), bytes->end());
    }
    return out;
}

}  // namespace qm::test
