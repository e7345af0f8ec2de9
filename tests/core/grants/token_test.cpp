/*
 * Builds grants and removals from a fresh World, signs them, hands them to read, a Checker or the
 * removal list, and compares the outcome with the expected refusal or value. Refusals sit in one
 * table behind a parameterized test, where run picks the entry point and returns the refusal, if
 * there was one. Accepted tokens, the exact body text, field rules and removal merging have tests
 * of their own. Several limits are split between the table and those tests, one value on each
 * side, so changing a limit means changing both. The last test pins down the signature
 * verification underneath.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/grants/checker.h"
#include "core/grants/token.h"
#include "tests/core/grants/grant_fixture.h"

using namespace quillmere_net::grants;
using namespace grant_fixture;

namespace {

// Names the entry point a case goes through: plain read, or one of the three Checker methods.
enum class Check { read, grant, others, removal };

// The token is a function, not a string, because it is built from the World that the test creates,
// with that World's keys and clock.
struct RefusalCase {
    const char* name;
    std::function<std::string(const World&)> text;
    Check check;
    const char* code;
    const char* message;
};

// Returns the refusal, or nullopt when the token was accepted, which the calling test treats as a
// failure. The Checker gets the World's own removals, so the cases for a removed id and a removed
// device find their entries there.
std::optional<Refusal> run(const World& w, const RefusalCase& c, const std::vector<Key>& owners) {
    Removals removals = w.removals;
    Checker checker{owners, removals, w.network, w.device, w.now};
    switch (c.check) {
        case Check::read: {
            auto r = read(c.text(w));
            return r.ok() ? std::nullopt : std::optional(r.refusal);
        }
        case Check::grant: {
            auto r = checker.grant(c.text(w));
            return r.ok() ? std::nullopt : std::optional(r.refusal);
        }
        case Check::others: {
            auto r = checker.grant_for_others(c.text(w));
            return r.ok() ? std::nullopt : std::optional(r.refusal);
        }
        case Check::removal: {
            auto r = checker.removal(c.text(w));
            return r.ok() ? std::nullopt : std::optional(r.refusal);
        }
    }
    // Reached only if check holds none of the four enumerators, since each case above returns.
    return std::nullopt;
}

// Replaces the first match only. If the text is not found, the test is marked as failed and the
// string comes back unchanged; otherwise a renamed body member would quietly turn an edited token
// back into a genuine one.
std::string replace(std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Changes the first character of the signature part, keeping it valid base64url.
std::string break_signature(std::string t) {
    // The first character carries six full bits of the signature, so swapping A (0) and B (1) is
    // sure to change the decoded bytes. The last of the 86 characters would not do: 64 bytes leave
    // four of its bits unused.
    auto at = t.rfind('.') + 1;
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
}

// Cases with two flaws fix the order of the checks. An outsider's token with a broken signature
// must give notAnOwner, so ownership is settled before the signature, and a grant both expired and
// removed must give expired. Version 2 with unknown keys gives unknownVersion, so the version is
// judged before the other members. Sizes and times sit right at the limit: "qmg1." plus 8188
// characters is 8193 bytes, one above the maximum, and expires equal to now already counts as
// expired. The removed device's grant is issued at 50, the same second as its removal, and is
// still cancelled.
const RefusalCase cases[] = {
    {"too large garbage", [](const World&) { return std::string(8193, 'x'); }, Check::read, "tooLarge", "too large"},
    {"too large grant check", [](const World&) { return "qmg1." + std::string(8188, 'x'); }, Check::grant, "tooLarge", "too large"},
    {"four parts", [](const World& w) { return w.signed_grant(w.base_grant()) + ".x"; }, Check::read, "malformed", "malformed"},
    {"two parts", [](const World& w) { auto t = w.signed_grant(w.base_grant()); return t.substr(0, t.rfind('.')); }, Check::read, "malformed", "malformed"},
    {"other tag", [](const World& w) { return "qmg2" + w.signed_grant(w.base_grant()).substr(4); }, Check::read, "malformed", "malformed"},
    {"removal tag with letters", [](const World& w) { return "qmr1x" + w.signed_removal(w.base_removal()).substr(4); }, Check::read, "malformed", "malformed"},
    {"padded body", [](const World& w) { auto t = w.signed_grant(w.base_grant()); return t.insert(t.rfind('.'), "="); }, Check::read, "malformed", "malformed"},
    {"blank in body", [](const World& w) { auto t = w.signed_grant(w.base_grant()); return t.insert(7, " "); }, Check::read, "malformed", "malformed"},
    {"63-byte signature", [](const World& w) { auto t = w.signed_grant(w.base_grant()); return t.substr(0, t.size() - 2); }, Check::read, "malformed", "malformed"},
    {"version 2 with unknown keys", [](const World& w) { return w.sign_raw(false, R"({"v":2,"future":true})"); }, Check::read, "unknownVersion", "made by a newer version of Quillmere"},
    {"version 0", [](const World& w) { return w.sign_raw(false, replace(body(w.base_grant()), "\"v\":1", "\"v\":0")); }, Check::grant, "unknownVersion", "made by a newer version of Quillmere"},
    {"version 1.0", [](const World& w) { return w.sign_raw(false, replace(body(w.base_grant()), "\"v\":1", "\"v\":1.0")); }, Check::read, "malformed", "malformed"},
    {"version as text", [](const World& w) { return w.sign_raw(false, replace(body(w.base_grant()), "\"v\":1", "\"v\":\"1\"")); }, Check::read, "malformed", "malformed"},
    {"extra key", [](const World& w) { return w.sign_raw(false, replace(body(w.base_grant()), "\"v\":1", "\"v\":1,\"later\":1")); }, Check::read, "malformed", "malformed"},
    {"repeated key", [](const World& w) { return w.sign_raw(false, replace(body(w.base_grant()), "\"v\":1", "\"v\":1,\"issued\":5")); }, Check::read, "malformed", "malformed"},
    {"upper-case hex", [](const World& w) { auto b = body(w.base_grant()); auto n = w.owner.public_key.text(); std::string up = n; for (auto& c : up) c = static_cast<char>(toupper(c)); return w.sign_raw(false, replace(b, n, up)); }, Check::read, "malformed", "malformed"},
    {"issuer is not the signer", [](const World& w) { auto g = w.base_grant(); g.issuer = w.outsider.public_key; return w.sign_raw(false, body(g)); }, Check::read, "badSignature", "signature doesn't match"},
    {"identity issuer", [](const World& w) { auto g = w.base_grant(); g.issuer = Key{}; g.issuer.bytes[0] = 1; return w.sign_raw(false, body(g)); }, Check::read, "badSignature", "signature doesn't match"},
    {"outsider with broken signature", [](const World& w) { auto g = w.base_grant(); g.issuer = w.outsider.public_key; return break_signature(sign(g, w.outsider).value.value()); }, Check::grant, "notAnOwner", "not signed by an owner of this network"},
    {"owner with broken signature", [](const World& w) { return break_signature(w.signed_grant(w.base_grant())); }, Check::grant, "badSignature", "signature doesn't match"},
    {"other network", [](const World& w) { auto g = w.base_grant(); g.network = w.other_network; return w.signed_grant(g); }, Check::grant, "otherNetwork", "made for a different network"},
    {"expires at issue", [](const World& w) { auto g = w.base_grant(); g.expires = g.issued; return w.sign_raw(false, body(g)); }, Check::grant, "malformed", "malformed"},
    {"targets others only", [](const World& w) { auto g = w.base_grant(); g.targets = Targets{false, {w.outsider.public_key}}; return w.signed_grant(g); }, Check::grant, "notForThisDevice", "doesn't include this device"},
    {"carried grant for all", [](const World& w) { return w.signed_grant(w.base_grant()); }, Check::others, "malformed", "malformed"},
    {"expires now", [](const World& w) { auto g = w.base_grant(); g.expires = w.now; return w.signed_grant(g); }, Check::grant, "expired", "expired"},
    {"removed by id", [](const World& w) { auto g = w.base_grant(); g.id = w.removed_id; return w.signed_grant(g); }, Check::grant, "removed", "access was removed"},
    {"removed device", [](const World& w) { auto g = w.base_grant(); g.subject.device_key = w.removed_device; g.issued = 50; return w.signed_grant(g); }, Check::grant, "removed", "access was removed"},
    {"expired before removed", [](const World& w) { auto g = w.base_grant(); g.id = w.removed_id; g.expires = w.now; return w.signed_grant(g); }, Check::grant, "expired", "expired"},
    {"issued over a day ahead", [](const World& w) { auto g = w.base_grant(); g.issued = w.now + 86'401; return w.signed_grant(g); }, Check::grant, "malformed", "malformed"},
    {"removal given to grant check", [](const World& w) { return w.signed_removal(w.base_removal()); }, Check::grant, "malformed", "malformed"},
    {"grant given to removal check", [](const World& w) { return w.signed_grant(w.base_grant()); }, Check::removal, "malformed", "malformed"},
    {"removal ran out", [](const World& w) { auto r = w.base_removal(); r.until = w.now; return w.signed_removal(r); }, Check::removal, "expired", "expired"},
    {"removal naming both", [](const World& w) { auto r = w.base_removal(); r.subject = w.device; return w.sign_raw(true, body(r)); }, Check::removal, "malformed", "malformed"},
    {"removal by outsider", [](const World& w) { auto r = w.base_removal(); r.issuer = w.outsider.public_key; return sign(r, w.outsider).value.value(); }, Check::removal, "notAnOwner", "not signed by an owner of this network"},
    {"removal for other network", [](const World& w) { auto r = w.base_removal(); r.network = w.other_network; return w.signed_removal(r); }, Check::removal, "otherNetwork", "made for a different network"},
};

class RefusalTable : public ::testing::TestWithParam<RefusalCase> {};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefusalCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

TEST_P(RefusalTable, CodeAndText) {
    World w;
    auto refusal = run(w, GetParam(), {w.owner.public_key});
    // Has to be an ASSERT: the lines below dereference the optional, which is empty when the token
    // was accepted.
    ASSERT_TRUE(refusal) << GetParam().name << " was accepted";
    EXPECT_EQ(code(*refusal), GetParam().code) << GetParam().name;
    EXPECT_EQ(message(*refusal), GetParam().message) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Tokens, RefusalTable, ::testing::ValuesIn(cases));

TEST(Tokens, GenuineTokensPass) {
    World w;
    Removals none;
    std::vector<Key> owners = {w.owner.public_key};
    // Uses an empty removal list, so nothing here can be refused as removed.
    Checker checker{owners, none, w.network, w.device, w.now};
    auto g = w.base_grant();
    EXPECT_TRUE(checker.grant(w.signed_grant(g)).ok());
    // Expiry is exclusive: at now = 10000 a grant expiring at 10001 passes, while the table
    // refuses one expiring at 10000.
    g.expires = w.now + 1;
    EXPECT_TRUE(checker.grant(w.signed_grant(g)).ok());
    // A grant for named other devices is what grant_for_others takes. The table shows the opposite
    // pairings: the same targets given to grant yield notForThisDevice, and a grant for all given
    // to grant_for_others is malformed.
    g.targets = Targets{false, {w.outsider.public_key}};
    EXPECT_TRUE(checker.grant_for_others(w.signed_grant(g)).ok());
    EXPECT_TRUE(checker.removal(w.signed_removal(w.base_removal())).ok());
    // A grant a little ahead of the clock still counts.
    auto ahead = w.base_grant();
    // The tolerance is one day, inclusive: 10000 + 86400 = 96400 passes, and the table refuses
    // 96401.
    ahead.issued = w.now + 86'400;
    EXPECT_TRUE(checker.grant(w.signed_grant(ahead)).ok());
    // With no owners everything is an outsider's.
    Checker nobody{{}, none, w.network, w.device, w.now};
    EXPECT_EQ(nobody.grant(w.signed_grant(w.base_grant())).refusal, Refusal::notAnOwner);
    EXPECT_EQ(nobody.removal(w.signed_removal(w.base_removal())).refusal, Refusal::notAnOwner);
}

TEST(Tokens, BodyMembersAndSizeLimit) {
    World w;
    auto g = w.base_grant();
    std::string b = body(g);
    // Fixes the exact text: member order, no blanks, false permissions written out, and unset
    // optional members such as expires and networkKey left out. The signature covers these bytes,
    // so a change in the writer changes what gets signed.
    EXPECT_EQ(b, R"({"v":1,"network":")" + w.network.text() + R"(","id":")" + g.id.text() +
                     R"(","subject":{"name":"Phone","deviceKey":")" + w.device.text() +
                     R"("},"targets":"all","permissions":{"screen":true,"audio":false,"control":false,"clipboard":false,"files":false,"privateNetwork":false,"console":false},"role":"member","issued":1000,"issuer":")" +
                     w.owner.public_key.text() + R"("})");
    std::string t = w.signed_grant(g);
    EXPECT_EQ(t.substr(0, 5), "qmg1.");
    // 64 signature bytes are 512 bits, which take 86 base64url characters at six bits each, with
    // no padding.
    EXPECT_EQ(t.size() - t.rfind('.') - 1, 86u);
    auto back = read(t);
    ASSERT_TRUE(back.ok());
    // Writing the parsed grant out again must give the same text, which shows that reading lost or
    // altered nothing.
    EXPECT_EQ(body(std::get<Grant>(*back.value)), b);

    // Grow the name past what fits: signing refuses; a token of exactly 8192 bytes still reads.
    auto big = w.base_grant();
    big.targets = Targets{false, {}};
    for (int i = 0; i < 64; ++i) {
        Key k;
        // Numbering the first byte from 0 to 63 keeps the keys distinct, and 64 is the largest
        // target count that WellFormedRules accepts.
        k.bytes[0] = static_cast<std::uint8_t>(i);
        big.targets.keys.push_back(k);
    }
    big.targets.keys.back() = w.device;
    std::string fitted;
    for (int n = 1; n <= 256; ++n) {
        big.subject.name = std::string(static_cast<std::size_t>(n), 'n');
        auto s = sign(big, w.owner);
        if (!s.ok()) {
            EXPECT_EQ(s.refusal, Refusal::tooLarge);
            break;
        }
        // Lengths are tried in rising order, so this ends up holding the token with the longest
        // name that could be signed.
        fitted = *s.value;
    }
    // An empty string would pass the size comparison below, so it is ruled out first.
    ASSERT_FALSE(fitted.empty());
    EXPECT_LE(fitted.size(), max_token);
    EXPECT_TRUE(read(fitted).ok());
}

// Each row changes one fresh grant and says whether it stays well formed. The same answer is then
// demanded of well_formed, sign and read, so the three cannot drift apart.
TEST(Tokens, WellFormedRules) {
    World w;
    struct Case {
        const char* name;
        std::function<void(Grant&)> change;
        bool ok;
    };
    // Writes the index into one byte of each key, so the keys stay distinct for up to 256 of them
    // and a refusal of 65 is about the count, not about repeats.
    auto keys = [](int n) {
        std::vector<Key> out(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)].bytes[1] = static_cast<std::uint8_t>(i);
        return out;
    };
    // Sets the permission and the key together, because either one alone is refused. The port rows
    // call it first so that only their port rules decide the result.
    auto network = [](Grant& g) {
        g.permissions.private_network = true;
        g.subject.network_key = Key{};
    };
    // Limits come in pairs: 64 and 65 targets, 256 and 257 name bytes, 32 and 33 port rules.
    // U+0085 and U+00A0 share the lead byte 0xC2, yet only the first, a control character, is
    // refused, so names are judged by code point and not by byte. Port rules may have blanks
    // around them and upper-case protocols, port 0 and the range 1-65535 are accepted, and the 32
    // identical rules show that repeats are allowed.
    const Case table[] = {
        {"64 targets", [&](Grant& g) { g.targets = Targets{false, keys(64)}; }, true},
        {"65 targets", [&](Grant& g) { g.targets = Targets{false, keys(65)}; }, false},
        {"no targets", [&](Grant& g) { g.targets = Targets{false, {}}; }, false},
        {"name of 256 bytes", [](Grant& g) { g.subject.name = std::string(256, 'a'); }, true},
        {"name of 257 bytes", [](Grant& g) { g.subject.name = std::string(257, 'a'); }, false},
        {"empty name", [](Grant& g) { g.subject.name = ""; }, false},
        {"tab in name", [](Grant& g) { g.subject.name = "a\tb"; }, false},
        {"U+0085 in name", [](Grant& g) { g.subject.name = "a\xc2\x85"; }, false},
        {"U+00A0 in name", [](Grant& g) { g.subject.name = "a\xc2\xa0"; }, true},
        {"control without screen", [](Grant& g) { g.permissions.screen = false; g.permissions.control = true; }, false},
        {"network key without permission", [](Grant& g) { g.subject.network_key = Key{}; }, false},
        {"permission without network key", [](Grant& g) { g.permissions.private_network = true; }, false},
        {"32 port rules", [&](Grant& g) { network(g); g.ports.assign(32, "tcp:22"); }, true},
        {"33 port rules", [&](Grant& g) { network(g); g.ports.assign(33, "tcp:22"); }, false},
        {"ports without network", [](Grant& g) { g.ports = {"tcp:22"}; }, false},
        {"rules of every form", [&](Grant& g) { network(g); g.ports = {" TCP:22 ", "udp:1-65535", "any:0"}; }, true},
        {"descending range", [&](Grant& g) { network(g); g.ports = {"tcp:9-8"}; }, false},
        {"unknown protocol", [&](Grant& g) { network(g); g.ports = {"icmp:1"}; }, false},
        {"port too large", [&](Grant& g) { network(g); g.ports = {"tcp:65536"}; }, false},
        {"expires at issue", [](Grant& g) { g.expires = g.issued; }, false},
        {"expires after issue", [](Grant& g) { g.expires = g.issued + 1; }, true},
    };
    for (const auto& c : table) {
        Grant g = w.base_grant();
        c.change(g);
        // An empty result from well_formed means that no rule was broken, hence the negation.
        EXPECT_EQ(!well_formed(g).has_value(), c.ok) << c.name;
        // Signing and reading agree with the rule.
        auto s = sign(g, w.owner);
        EXPECT_EQ(s.ok(), c.ok) << c.name;
        // sign_raw skips the check inside sign, so a malformed body arrives with a genuine
        // signature and read has to refuse it on its own.
        EXPECT_EQ(read(w.sign_raw(false, body(g))).ok(), c.ok) << c.name;
    }
    // A removal must name exactly one of grant and subject, so both together and neither are
    // malformed.
    Removal both = w.base_removal();
    both.subject = w.device;
    EXPECT_EQ(sign(both, w.owner).refusal, Refusal::malformed);
    Removal neither = w.base_removal();
    neither.grant.reset();
    EXPECT_EQ(sign(neither, w.owner).refusal, Refusal::malformed);
    auto g = w.base_grant();
    // The grant is well formed, but its issuer is not the key that signs it. sign refuses that
    // itself instead of producing a token that could never verify.
    g.issuer = w.outsider.public_key;
    EXPECT_EQ(sign(g, w.owner).refusal, Refusal::notAnOwner);
}

TEST(Tokens, NullMembersReadAsAbsentAndContextsDiffer) {
    World w;
    auto g = w.base_grant();
    // The edits are made before signing, so the signature matches the changed text. The grant
    // lacks the private network permission, so a networkKey counted as present would make it
    // malformed; passing shows that null means absent.
    std::string b = replace(body(g), "\"issuer\"", "\"expires\":null,\"issuer\"");
    b = replace(b, "\"deviceKey\"", "\"networkKey\":null,\"deviceKey\"");
    auto r = read(w.sign_raw(false, b));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(std::get<Grant>(*r.value).expires);
    // A removal body signed under the grant context does not verify as a removal.
    std::string rb = body(w.base_removal());
    std::string as_grant = w.sign_raw(false, rb);
    // Only the four-character tag changes; body and signature stay as they were. The body is a
    // proper removal by its real issuer, so the signing context is the one thing left to refuse
    // it.
    std::string swapped = "qmr1" + as_grant.substr(4);
    EXPECT_EQ(read(swapped).refusal, Refusal::badSignature);
    EXPECT_NE(signing_context(false), signing_context(true));
}

// Covers entries kept by grant id, which merge on until, and entries kept by device, which merge
// on issued.
TEST(Removals, MergeAndPrune) {
    World w;
    Removals rs;
    Removal a = w.base_removal();
    a.until = 100;
    Removal b = a;
    b.until = 200;
    rs.apply(a);
    rs.apply(b);
    // For one grant id the later end wins: 100 and then 200 leaves 200.
    EXPECT_EQ(rs.grants().at(*a.grant), 200u);
    Removal forever = a;
    // No until means the removal never ends, and that outranks the stored 200.
    forever.until.reset();
    rs.apply(forever);
    EXPECT_FALSE(rs.grants().at(*a.grant));

    Removal d1 = w.base_removal();
    d1.grant.reset();
    d1.subject = w.device;
    d1.issued = 10;
    d1.until = 50;
    Removal d2 = d1;
    d2.issued = 30;
    // The newer removal goes in first on purpose: applying the older one afterwards must not move
    // issued back from 30 to 10.
    rs.apply(d2);
    rs.apply(d1);
    EXPECT_EQ(rs.devices().at(w.device).issued, 30u);

    Grant g = w.base_grant();
    // A device removal cancels grants issued up to and including its own time. With the removal at
    // 30, a grant from 30 is cancelled and one from 31 stands, so a device can be let in again
    // with a newer grant. This grant's id is not in the list, so only the device entry can match.
    g.issued = 30;
    EXPECT_TRUE(rs.cancel(g));
    g.issued = 31;
    EXPECT_FALSE(rs.cancel(g));

    // The device entry ends at 50, and pruning at 50 already drops it, in line with the removal
    // check, where until equal to now is expired.
    rs.prune(50);
    EXPECT_TRUE(rs.devices().empty());
    EXPECT_EQ(rs.grants().size(), 1u);  // for good stays
}

TEST(Ed25519Strictness, RegressionTable) {
    // The verification every grant relies on must stay strict whichever library serves it.
    World w;
    const std::string msg = "message";
    qm::crypto::ByteView m(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
    auto sig = qm::crypto::ed25519_sign(w.owner.seed.bytes(), m);
    // The unaltered signature has to verify first; otherwise the refusals below would prove
    // nothing about the alterations.
    EXPECT_TRUE(qm::crypto::ed25519_verify(w.owner.public_key.bytes, m, sig));

    // RFC 8032 test 1.
    auto seed1 = *Key::parse("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto pub1 = *Key::parse("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto sig1 = qm::crypto::ed25519_sign(seed1.bytes, {});
    EXPECT_EQ(qm::crypto::ed25519_public(seed1.bytes), pub1.bytes);
    EXPECT_TRUE(qm::crypto::ed25519_verify(pub1.bytes, {}, sig1));
    // Key serves here only as a 32-byte holder with a hex form, to compare R, the first half of
    // the signature, with the expected text.
    Key r_half;
    std::copy(sig1.begin(), sig1.begin() + 32, r_half.bytes.begin());
    EXPECT_EQ(r_half.text(), "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155");

    // S + L: the same signature with a non-reduced scalar.
    const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    auto s_plus_l = sig;
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        // Adds the little-endian numbers byte by byte. If a step sums to 0x1EC, 0xEC is stored and
        // 1 is carried into the next byte. S starts at offset 32, after R. Adding the group order
        // leaves S times the base point unchanged, so only a range check on S can refuse the
        // result.
        unsigned v = s_plus_l[32 + i] + L[i] + carry;
        s_plus_l[32 + i] = static_cast<std::uint8_t>(v);
        carry = v >> 8;
    }
    EXPECT_FALSE(qm::crypto::ed25519_verify(w.owner.public_key.bytes, m, s_plus_l));

    // Small-order R.
    auto small_r = sig;
    std::fill(small_r.begin(), small_r.begin() + 32, 0);
    small_r[0] = 1;
    EXPECT_FALSE(qm::crypto::ed25519_verify(w.owner.public_key.bytes, m, small_r));

    // Identity key with R = identity and S = 0 satisfies the bare equation for every message.
    std::array<std::uint8_t, 32> identity{};
    // A 1 followed by zeros encodes the identity point. With S = 0 the equation S*B = R + k*A then
    // has the identity on both sides whatever the hash k is, so verification has to reject such a
    // key outright.
    identity[0] = 1;
    qm::crypto::Signature64 forged{};
    forged[0] = 1;
    EXPECT_FALSE(qm::crypto::ed25519_verify(identity, m, forged));

    // A key that is no curve point.
    std::array<std::uint8_t, 32> not_point{};
    // Verification has to answer false when the key cannot be decoded, rather than throw.
    not_point[0] = 2;
    EXPECT_FALSE(qm::crypto::ed25519_verify(not_point, m, sig));
}
