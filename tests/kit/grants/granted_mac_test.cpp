// Which granted-Mac records keep the limits.
#include <gtest/gtest.h>

#include <functional>

#include "kit/wire/granted_mac.h"
#include "tests/kit/grants/grants_fixtures.h"

namespace qm::grants {
namespace {

// Each row changes one thing about a record that starts out valid, so a wrong verdict points at
// one rule. Limits are checked in pairs where both sides are cheap to build: 256 bytes of name
// pass and 257 fail, 16 addresses pass and 17 fail.
TEST(GrantedMac, Validity) {
    const test::Device mac(4);
    // The first row runs this record unchanged and expects it to be valid. Without that, the
    // refusals below could come from the base and not from the change.
    const GrantedMac base{"Studio", mac.key, {"192.168.1.5:47020"}, {}, std::nullopt, std::nullopt};
    auto many = [](std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back("10.0.0." + std::to_string(i + 1) + ":47020");
        return out;
    };
    // Not a point of the curve: y = 2 has no x.
    test::Bytes notAPoint(32, 0);
    // Ed25519 stores y with its lowest byte first, so a 2 in byte 0 makes y = 2. The length stays
    // at the correct 32 bytes, which leaves the curve check as the reason to refuse.
    notAPoint[0] = 2;
    struct Case {
        const char* what;
        std::function<void(GrantedMac&)> change;
        bool valid;
    };
    // Some rows capture many and notAPoint by reference, so both have to be declared before this
    // table and outlive it.
    const std::vector<Case> cases{
        {"as it is", [](GrantedMac&) {}, true},
        {"31-byte key", [](GrantedMac& m) { m.hostKey.pop_back(); }, false},
        {"33-byte key", [](GrantedMac& m) { m.hostKey.push_back(0); }, false},
        {"32 bytes that are no key", [&](GrantedMac& m) { m.hostKey = notAPoint; }, false},
        {"name of 256 bytes", [](GrantedMac& m) { m.name = std::string(256, 'n'); }, true},
        {"name of 257 bytes", [](GrantedMac& m) { m.name = std::string(257, 'n'); }, false},
        {"empty name", [](GrantedMac& m) { m.name.clear(); }, false},
        {"name with a line feed", [](GrantedMac& m) { m.name = "Stu\ndio"; }, false},
        {"name with a tab", [](GrantedMac& m) { m.name = "Stu\tdio"; }, false},
        {"name with a zero-width joiner", [](GrantedMac& m) { m.name = "Stu\u200ddio"; }, false},
        {"16 addresses", [&](GrantedMac& m) { m.addresses = many(16); }, true},
        {"17 addresses", [&](GrantedMac& m) { m.addresses = many(17); }, false},
        {"address of 81 bytes", [](GrantedMac& m) { m.addresses = {std::string(75, 'h') + ".x:4702"}; }, false},
        {"host without a port", [](GrantedMac& m) { m.addresses = {"studio.local"}; }, false},
        {"port 0", [](GrantedMac& m) { m.addresses = {"10.0.0.1:0"}; }, false},
        {"unbracketed IPv6 with a port", [](GrantedMac& m) { m.addresses = {"fe80::1:47020"}; }, false},
        {"empty brackets", [](GrantedMac& m) { m.addresses = {"[]:47020"}; }, false},
        {"bracketed IPv6", [](GrantedMac& m) { m.addresses = {"[fe80::1]:47020"}; }, true},
        {"no addresses, no candidates", [](GrantedMac& m) { m.addresses.clear(); }, false},
        {"no addresses, one candidate", [](GrantedMac& m) { m.addresses.clear(); m.meshCandidates = {"10.77.0.2:47020"}; }, true},
        {"8 candidates", [&](GrantedMac& m) { m.meshCandidates = many(8); }, true},
        {"9 candidates", [&](GrantedMac& m) { m.meshCandidates = many(9); }, false},
        {"8 grants of 8192 bytes", [](GrantedMac& m) { m.grants = std::vector<std::string>(8, std::string(8192, 'g')); }, true},
        {"9 grants", [](GrantedMac& m) { m.grants = std::vector<std::string>(9, "qmg1.g"); }, false},
        {"a grant of 8193 bytes", [](GrantedMac& m) { m.grants = std::vector<std::string>{std::string(8193, 'g')}; }, false},
        {"ready is not checked", [](GrantedMac& m) { m.ready = false; }, true},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps one change from leaking into the next.
        GrantedMac m = base;
        c.change(m);
        EXPECT_EQ(m.isValid(), c.valid) << c.what;
    }
}

}  // namespace
}  // namespace qm::grants
