// The network daemon's whole configuration, "peers.json", built from the host's view of its
// private network: the node's own settings, one entry per peer, one per helper device that is
// not a peer, and the owner's answer about the hosted relay service. Builds bytes only; the
// network service compares and writes them. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/json_coding.h"
#include "kit/wire/mesh_types.h"
#include "kit/mesh/service_choice.h"

namespace qm::mesh {

struct ServiceConfig {
    // A guest device that may only use this computer as a helper: no peer of its own.
    struct Helper {
        std::string name;
        coding::Bytes publicKey;
        std::optional<std::vector<coding::Bytes>> reach;
        std::optional<coding::Date> expires;

        static constexpr std::string_view codingName = "Helper";
        static constexpr auto codingFields() {
            using Self = Helper;
            return coding::fieldList(QM_FIELD("name", name), QM_FIELD("publicKey", publicKey), QM_FIELD("reach", reach),
                                     QM_FIELD("expires", expires));
        }
        QM_RECORD_EQUALITY(Helper)
    };

    struct Inputs {
        std::uint16_t port = 47200;
        bool lighthouse = false;
        std::uint32_t score = 0;
        bool capable = false;
        std::string role = "auto";
        std::vector<std::string> advertise;
        std::vector<MeshPeer> peers;
        std::map<coding::Bytes, std::vector<std::string>> rules;
        std::set<coding::Bytes> offsite;
        std::map<coding::Bytes, coding::Date> deadlines;
        std::map<coding::Bytes, std::vector<coding::Bytes>> reach;
        std::vector<Helper> helpers;
        ServiceChoice service;
        bool homeOnly = false;
        std::set<coding::Bytes> own;
    };

    struct Document {
        std::string text;  // pretty printed, keys sorted at every level
        // What was left out because the daemon would refuse the whole file over it: a peer
        // whose key is not 32 bytes, an endpoint that is not an address and a port, a rule or
        // reach key it cannot read. One line each, for the host log.
        std::vector<std::string> skipped;
    };

    // "relay_allowed": the relay service is used and the computer is not home-only.
    static bool relayAllowed(const ServiceChoice& service, bool homeOnly) { return !homeOnly && service.used(); }

    // Fails only when the JSON writer refuses (text that is not UTF-8): the reason.
    static Expected<Document, std::string> json(const Inputs& inputs);
};

}  // namespace qm::mesh
