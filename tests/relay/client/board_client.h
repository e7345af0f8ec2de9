// A test-side client of the relay's note board: zones made from a secret as every client makes
// them, challenges asked for over plain HTTP, and request bodies built from JSON ops. Used from
// the test's thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.h"
#include "tests/relay/client/test_link.h"

namespace qm::test {

struct TestZone {
    crypto::Key32 seed{};
    crypto::Key32 id{};

    // The zone of a 32-byte secret whose every byte is `fill`.
    static TestZone of(std::uint8_t fill);
    std::string id_text() const;
    // The zone key's signature of the relay's proof message for `challenge`.
    std::string proof(const std::string& challenge) const;
};

// A fresh challenge from the relay (empty when none came).
std::string board_challenge(const RelayAddress& to);
std::string board_challenge(std::uint16_t port, const std::string& source = "127.0.0.1");

// {"challenge":…,"zones":[{"zone","proof","ops"},…]}: each zone with its ops, proved by
// `prover` (the zone itself unless another is given).
struct ZoneOps {
    const TestZone* zone;
    nlohmann::json ops;
    const TestZone* prover = nullptr;
};
std::string board_body(const std::string& challenge, const std::vector<ZoneOps>& zones);

// One request with a fresh challenge: the answer.
HttpAnswer board_request(const RelayAddress& to, const std::vector<ZoneOps>& zones);
HttpAnswer board_request(std::uint16_t port, const std::vector<ZoneOps>& zones, const std::string& source = "127.0.0.1");
// A watch's subscription of `zones` under `challenge`.
std::string watch_body(const std::string& challenge, const std::vector<const TestZone*>& zones);

// Ops: {"op":"write","notes":{name: Base64 of text}} and the others.
nlohmann::json write_op(const std::vector<std::pair<std::string, std::string>>& notes);
nlohmann::json create_op(const std::string& name, const std::string& text);
nlohmann::json read_op(const std::vector<std::string>& names);
nlohmann::json delete_op(const std::vector<std::string>& names);
nlohmann::json all_op();
// The notes of one op's result as name → text.
std::map<std::string, std::string> notes_of(const nlohmann::json& result);

}  // namespace qm::test
