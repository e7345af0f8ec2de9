// Why each device is a peer of this computer's private network: what each source (the owner's
// account, the grant courier's computers, a linked computer's roster, a linked computer itself,
// an admitted device) vouches for, the keys that must not be peers, and the deadlines, port
// rules, reach lists and helpers of the devices. Stored as JSON under "meshMemberships". Plain
// value; the network service keeps its one on the main executor.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/json_coding.h"
#include "kit/mesh/service_config.h"

namespace qm::host {

using Key = coding::Bytes;

struct Memberships {
    static constexpr std::string_view settingKey = "meshMemberships";
    static constexpr std::string_view accountSource = "account";
    static constexpr std::string_view grantsSource = "grants";
    static constexpr std::string_view linkSourcePrefix = "link:";
    static constexpr std::string_view computerRevoker = "computer";

    std::optional<std::map<std::string, coding::Date>> deadlines;
    std::map<std::string, std::set<Key>> introductions;
    std::map<std::string, Key> direct;
    std::optional<std::set<Key>> computers;
    std::map<Key, std::string> revoked;
    std::optional<std::map<std::string, std::vector<std::string>>> rules;
    std::optional<std::map<std::string, std::vector<Key>>> reach;
    std::optional<std::vector<mesh::ServiceConfig::Helper>> helpers;

    static constexpr std::string_view codingName = "Memberships";
    static constexpr auto codingFields() {
        using Self = Memberships;
        return coding::fieldList(QM_FIELD("deadlines", deadlines), QM_FIELD("introductions", introductions),
                                 QM_FIELD("direct", direct), QM_FIELD("computers", computers),
                                 QM_FIELD("revoked", revoked), QM_FIELD("rules", rules), QM_FIELD("reach", reach),
                                 QM_FIELD("helpers", helpers));
    }
    QM_RECORD_EQUALITY(Memberships)

    // The stored JSON; the empty memberships when it does not decode.
    static Memberships decoded(const std::optional<std::vector<std::uint8_t>>& stored);

    // The account, the grant courier's computers or a linked computer's roster: the sources that
    // vouch for computers, as opposed to devices.
    static bool isComputerSource(std::string_view source) {
        return source == accountSource || source == grantsSource || source.starts_with(linkSourcePrefix);
    }
    bool isComputer(const Key& key) const { return computers && computers->count(key); }
    // Every key some source vouches for: direct keys, computers and every introduction.
    std::set<Key> memberKeys() const;
    // The source whose own key this is, the first met.
    std::optional<std::string> directSource(const Key& key) const;
};

}  // namespace qm::host
