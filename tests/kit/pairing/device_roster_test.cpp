/*
 * Builds signed device rosters from numbered, repeatable keys and checks how they are verified,
 * merged, followed across key changes and stored as JSON. A root key signs the base list and one
 * statement per member, a device signs its own card, and an old root signs the change to its
 * successor; each signature covers a context label followed by the payload. The helpers produce
 * valid pieces, which the tests then alter one at a time or push just past a limit. One test
 * passes the same signatures to a Python library, so the signing format is not judged by this code
 * alone.
 */
#include "kit/pairing/device_roster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "constants/pairing_labels.h"
#include "kit/coding/base64.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/public_key.h"
#include "tests/kit/pairing/pairing_fixtures.h"

namespace qm::pairing {
namespace {

using namespace qm::pairing::testing;
using Roster = DeviceRoster;

// Writes `n` little-endian into the first four bytes, so different numbers give different seeds
// and the same number gives the same key in every test. For example, 1000 is 0x3E8 and starts with
// E8 03 00 00.
crypto::SecretKey32 seedOf(std::uint32_t n) {
    crypto::SecretKey32 seed;
    for (int i = 0; i < 4; ++i) seed.bytes()[i] = static_cast<std::uint8_t>(n >> (8 * i));
    seed.bytes()[31] = 0x5A;
    return seed;
}

Bytes publicOf(const crypto::SecretKey32& seed) {
    const auto key = crypto::ed25519_public(seed.bytes());
    return Bytes(key.begin(), key.end());
}

// Uses the same seeds as `publicOf`, so `seedOf(1)` can sign for the root `authorityOf(1)`. The
// result is dereferenced unchecked, which relies on the seed being a valid 32-byte key.
Roster::Authority authorityOf(std::uint32_t n) { return *Roster::Authority::fromRaw(seedOf(n).view()); }

Bytes rootOf(const Roster::Authority& a) { return Bytes(a.publicKey().begin(), a.publicKey().end()); }

// A live member at revision 1. Its key comes from `seedOf(device)`, so a card for it has to be
// signed with that same seed.
Roster::Member member(std::uint32_t device, std::string name = "Phone", bool manager = false) {
    return {publicOf(seedOf(device)), std::move(name), Roster::Kind::phone, manager, 1, false};
}

// The root's key appears inside the payload as well as signing it; verification compares both, as
// `StatementChecks` shows.
Roster::Signed statementFor(const Roster::Authority& root, const Roster::Member& m) {
    return *Roster::signStatement({rootOf(root), m}, root);
}

// Signs raw payload bytes the way a statement is signed, so tests can shape payloads freely.
Roster::Signed signRaw(const crypto::SecretKey32& seed, std::string_view context, const Bytes& payload) {
    // The signature covers context plus payload, but just the payload is returned. A verifier has
    // to supply the context itself, which is what keeps one kind of statement from passing as
    // another.
    Bytes message(context.begin(), context.end());
    message.insert(message.end(), payload.begin(), payload.end());
    const auto sig = crypto::ed25519_sign(seed.bytes(), message);
    return {payload, Bytes(sig.begin(), sig.end())};
}

// An offer from `root` listing `listed` in its base and carrying statements for `members`.
Roster::Offer offerOf(const Roster::Authority& root, const std::vector<Roster::Member>& members, std::vector<Bytes> listed) {
    // `listed` is a copy, so sorting makes the base depend on which keys are listed and not on the
    // order the caller gave them.
    std::sort(listed.begin(), listed.end());
    Roster::Offer offer;
    offer.root = rootOf(root);
    offer.base = *Roster::signBase({rootOf(root), listed, {}}, root);
    for (const auto& m : members) offer.members.push_back(statementFor(root, m));
    return offer;
}

// Inserts spaces before the closing brace, so the JSON keeps its meaning while reaching an exact
// length. `size` must be at least the current length, since the subtraction is unsigned.
Bytes padded(const Bytes& json, std::size_t size) {
    Bytes out = json;
    out.insert(out.end() - 1, size - json.size(), ' ');
    return out;
}

// Reads one check per line as four hex fields: key, context, payload and signature. A bad key or
// signature prints "bad" and the loop goes on, so the output has one word per input line in the
// same order.
constexpr std::string_view signatureChecker = R"(
import sys, json
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
for line in open(sys.argv[1]):
    key, context, payload, signature = (bytes.fromhex(x) for x in line.split())
    try:
        Ed25519PublicKey.from_public_bytes(key).verify(signature, context + payload)
        print("ok")
    except Exception:
        print("bad")
)";

TEST(DeviceRosterSignatures, VerifiedIndependently) {
    // The outside check needs Python with its cryptography package; without it the whole test is
    // skipped, including the checks made in C++.
    if (const auto missing = pythonCryptographyMissing(); !missing.empty()) GTEST_SKIP() << missing;
    const auto root = authorityOf(1);
    const auto phone = member(10, "Anna's phone", true);
    const auto mac = Roster::Member{publicOf(seedOf(11)), "Studio", Roster::Kind::computer, false, 3, false};
    Roster::Offer offer = offerOf(root, {phone, mac}, {phone.key, mac.key});
    auto card = Roster::Card::make(mac.key, "Studio", 1765000000.25);
    card.meshCandidates = std::vector<std::string>{"[fd00::1]:41641"};
    offer.cards.push_back(*Roster::signCard(card, seedOf(11)));
    // The card still names the computer's key. `verifiedCard` is given no root and checks against
    // the key in the card, so even the root's signature is refused.
    const auto forged = *Roster::signCard(card, seedOf(1));  // signed by the roster key instead
    const auto rotation = Roster::signRotation(root, rootOf(authorityOf(2)));
    // The two 32-byte keys take 64 of the 100 bytes, leaving 36 for the context label in front of
    // them.
    ASSERT_EQ(rotationMessage(rotation.from, rotation.to).size(), 100u);

    const auto content = Roster::verifiedContent(offer);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->entries.size(), 2u);
    EXPECT_EQ(content->entries.at(mac.key).member, mac);
    EXPECT_EQ(Roster::verifiedCard(offer.cards[0]), card);
    EXPECT_FALSE(Roster::verifiedCard(forged));
    EXPECT_TRUE(Roster::rotationVerifies(rotation));

    TempFolder folder;
    std::string lines;
    // The field order has to match the order in which the Python script unpacks a line.
    auto line = [&](const Bytes& key, std::string_view context, const Bytes& payload, const Bytes& sig) {
        lines += hexOf(key) + " " + hexOf(constants::pairing_label_bytes(context)) + " " + hexOf(payload) + " " + hexOf(sig) + "\n";
    };
    line(offer.root, constants::roster_base_context, offer.base.payload, offer.base.signature);
    for (const auto& s : offer.members) line(offer.root, constants::roster_entry_context, s.payload, s.signature);
    line(mac.key, constants::roster_card_context, offer.cards[0].payload, offer.cards[0].signature);
    // A key change signs the two raw keys one after the other, not JSON, and is verified with the
    // old key: the outgoing root vouches for the new one.
    Bytes fromTo = rotation.from;
    fromTo.insert(fromTo.end(), rotation.to.begin(), rotation.to.end());
    line(rotation.from, constants::roster_key_change_context, fromTo, rotation.signature);
    line(mac.key, constants::roster_card_context, forged.payload, forged.signature);
    // The same base under another context must not verify.
    line(offer.root, constants::roster_entry_context, offer.base.payload, offer.base.signature);
    const auto file = folder.write("signatures.txt", lines);
    // Five good lines come first: the base, two members, the card and the key change. The forged
    // card and the base under the entry context are the two bad ones.
    EXPECT_EQ(runPython(folder, signatureChecker, {file.string()}), "ok\nok\nok\nok\nok\nbad\nbad");
}

TEST(DeviceRosterRecords, MemberValidity) {
    const Bytes key = publicOf(seedOf(3));
    // The right length, but these bytes decode to y = 2, which has no point on the curve. A length
    // check alone would let it through.
    Bytes notAPoint(32, 0);
    notAPoint[0] = 2;
    struct Case {
        const char* what;
        Bytes key;
        std::string name;
        std::uint64_t revision;
        bool valid;
    };
    std::string threeByte;
    // 43 euro signs of three bytes each make 129 bytes. The name is far below 128 characters, so
    // its refusal shows that the limit counts bytes.
    for (int i = 0; i < 43; ++i) threeByte += "\xE2\x82\xAC";
    // The accepted revisions run from 1 to 2^32 inclusive. The accented name is split into two
    // literals because the "e" after \xA9 would otherwise be read as another hex digit of the
    // escape.
    const Case cases[] = {
        {"plain", key, "Phone", 1, true},
        {"128 letters", key, std::string(128, 'a'), 1, true},
        {"129 letters", key, std::string(129, 'a'), 1, false},
        {"129 bytes of euro signs", key, threeByte, 1, false},
        {"empty", key, "", 1, false},
        {"leading space", key, " Phone", 1, false},
        {"trailing space", key, "Phone ", 1, false},
        {"trailing line break", key, "Phone\n", 1, false},
        {"no-break space at the end", key, "Phone\xC2\xA0", 1, false},
        {"tab inside", key, "Pho\tne", 1, false},
        {"zero width space", key, "Pho\xE2\x80\x8Bne", 1, false},
        {"noncharacter", key, "Pho\xEF\xB7\x90ne", 1, false},
        {"newer than 3.2", key, "Phone \xF0\x9F\x98\x80", 1, false},
        {"inner space and accents", key, "Ren\xC3\xA9" "e's phone", 1, true},
        {"not UTF-8", key, "Ph\xFFone", 1, false},
        {"revision 0", key, "Phone", 0, false},
        {"revision 2^32", key, "Phone", 1ull << 32, true},
        {"revision 2^32 + 1", key, "Phone", (1ull << 32) + 1, false},
        {"31-byte key", Bytes(key.begin(), key.end() - 1), "Phone", 1, false},
        {"33-byte key", [&] { Bytes k = key; k.push_back(0); return k; }(), "Phone", 1, false},
        {"no point", notAPoint, "Phone", 1, false},
    };
    for (const auto& c : cases) {
        const Roster::Member m{c.key, c.name, Roster::Kind::computer, false, c.revision, false};
        EXPECT_EQ(m.isValid(), c.valid) << c.what;
    }
    // Asks the key check directly, so the "no point" row above is tied to the key and not to
    // another field of the member.
    EXPECT_FALSE(crypto::ed25519_public_key_valid(notAPoint));
    EXPECT_TRUE(crypto::ed25519_public_key_valid(key));
    EXPECT_EQ(Roster::kindFromRawValue("phone"), Roster::Kind::phone);
    EXPECT_EQ(Roster::kindFromRawValue("computer"), Roster::Kind::computer);
    // Kinds match by exact case.
    EXPECT_FALSE(Roster::kindFromRawValue("Phone"));
    EXPECT_FALSE(coding::decode<Roster::Member>(bytesOf(
        R"({"key":"AA==","name":"x","kind":"Phone","manager":false,"revision":1,"removed":false})")));
}

TEST(DeviceRosterRecords, CardsValidityTimeAndJSON) {
    const Bytes key = publicOf(seedOf(4));
    const reach::ReachableEndpoint endpoint{"203.0.113.7", 47020, reach::ReachableEndpoint::Kind::mapped};
    struct Case {
        const char* what;
        std::function<void(Roster::Card&)> change;
        bool valid;
    };
    // Lists may hold 16 items and address strings 128 bytes: 124 letters plus ":443" is exactly
    // 128, one letter more is 129. An empty service name is allowed, unlike an empty host.
    const Case cases[] = {
        {"bare", [](Roster::Card&) {}, true},
        {"16 endpoints", [&](Roster::Card& c) { c.endpoints = std::vector(16, endpoint); }, true},
        {"17 endpoints", [&](Roster::Card& c) { c.endpoints = std::vector(17, endpoint); }, false},
        {"port 0", [&](Roster::Card& c) { c.endpoints = {{"h", 0, endpoint.kind}}; }, false},
        {"empty host", [&](Roster::Card& c) { c.endpoints = {{"", 1, endpoint.kind}}; }, false},
        {"IPv6 candidate without brackets", [](Roster::Card& c) { c.meshCandidates = {{"fd00::1:80"}}; }, false},
        {"IPv6 candidate in brackets", [](Roster::Card& c) { c.meshCandidates = {{"[fd00::1]:80"}}; }, true},
        {"129-byte relay address", [](Roster::Card& c) { c.relayEndpoints = {{std::string(125, 'r') + ":443"}}; }, false},
        {"128-byte relay address", [](Roster::Card& c) { c.relayEndpoints = {{std::string(124, 'r') + ":443"}}; }, true},
        {"17 candidates", [](Roster::Card& c) { c.meshCandidates = std::vector<std::string>(17, "h:1"); }, false},
        {"empty service name", [](Roster::Card& c) { c.serviceName = ""; }, true},
        {"129-byte wake address", [](Roster::Card& c) { c.wakeMAC = std::string(129, 'a'); }, false},
        {"bad name", [](Roster::Card& c) { c.name = " Mac"; }, false},
    };
    for (const auto& c : cases) {
        // Each row changes a fresh valid card, so no change carries over into the next row.
        Roster::Card card = Roster::Card::make(key, "Mac", 0);
        c.change(card);
        EXPECT_EQ(card.isValid(), c.valid) << c.what;
    }
    // Time goes in as seconds and is stored as whole milliseconds. It is clamped at both ends: -5
    // becomes 0, and 5,000,000,000 s would be 5 × 10^12 ms but is held at 4 × 10^12.
    EXPECT_EQ(Roster::Card::make(key, "Mac", 1700000000.5).updated, 1700000000500ull);
    EXPECT_EQ(Roster::Card::make(key, "Mac", -5).updated, 0ull);
    EXPECT_EQ(Roster::Card::make(key, "Mac", 5000000000.0).updated, 4000000000000ull);

    const Roster::Card bare = Roster::Card::make(key, "Mac", 2);
    const auto json = coding::encode(bare);
    // Pins the exact text: optional fields that are unset leave no member behind, and 2 s is
    // written as 2000.
    EXPECT_EQ(textOf(*json), R"({"key":")" + coding::base64Encode(key) + R"(","name":"Mac","updated":2000})");
    EXPECT_EQ(*coding::decode<Roster::Card>(*json), bare);

    EXPECT_FALSE(Roster::Authority::fromRaw(Bytes(31, 1)));
    EXPECT_FALSE(Roster::Authority::fromRaw(Bytes(33, 1)));
    const auto fresh = Roster::Authority::generate();
    // A generated key exported as raw bytes and read back has to give the same public key, or a
    // stored authority would no longer match its roster.
    EXPECT_EQ(Roster::Authority::fromRaw(fresh.raw().view())->publicKey(), fresh.publicKey());
}

TEST(DeviceRosterSignatures, StatementChecks) {
    const auto root = authorityOf(1);
    const auto other = authorityOf(2);
    const auto phone = member(10);

    // A base whose list names another key is refused although its signature verifies.
    const auto wrongList = *Roster::signBase({rootOf(other), {phone.key}, {}}, root);
    EXPECT_FALSE(Roster::verifiedBase(wrongList, rootOf(root)));
    std::vector<Bytes> keys;
    // 65 keys are one more than a base may list. The first check drops the last key and passes
    // with 64; the second uses them all and is refused.
    for (std::uint32_t i = 0; i < 65; ++i) keys.push_back(publicOf(seedOf(100 + i)));
    EXPECT_TRUE(Roster::verifiedBase(*Roster::signBase({rootOf(root), std::vector(keys.begin(), keys.end() - 1), {}}, root), rootOf(root)));
    EXPECT_FALSE(Roster::verifiedBase(*Roster::signBase({rootOf(root), keys, {}}, root), rootOf(root)));
    // A removed entry carrying 0 is refused, while the entries below carrying 1 are accepted.
    EXPECT_FALSE(Roster::verifiedBase(*Roster::signBase({rootOf(root), {}, {{phone.key, 0}}}, root), rootOf(root)));
    std::vector<Roster::BaseRemoved> removed;
    // The removed list has its own limit of 256. These seeds start at 1000 to stay clear of the
    // listed keys, which use 100 to 164.
    for (std::uint32_t i = 0; i < 257; ++i) removed.push_back({publicOf(seedOf(1000 + i)), 1});
    EXPECT_TRUE(Roster::verifiedBase(*Roster::signBase({rootOf(root), {}, std::vector(removed.begin(), removed.end() - 1)}, root), rootOf(root)));
    EXPECT_FALSE(Roster::verifiedBase(*Roster::signBase({rootOf(root), {}, removed}, root), rootOf(root)));

    // Payload limits hold at their edge: whitespace makes a valid statement exactly that long.
    struct Limit {
        const char* what;
        std::string_view context;
        Bytes json;
        std::size_t limit;
        // Hides the different verify calls behind one shape, so the loop below can put the three
        // kinds through the same checks.
        std::function<bool(const Roster::Signed&)> accepts;
        crypto::SecretKey32 signer;
    };
    // The signer has to fit the kind: the root's seed 1 for the base and the entry, but the
    // phone's own seed 10 for its card.
    const Limit limits[] = {
        {"base", constants::roster_base_context, *coding::encode(Roster::Base{rootOf(root), {phone.key}, {}}), 65536,
         [&](const Roster::Signed& s) { return Roster::verifiedBase(s, rootOf(root)).has_value(); }, seedOf(1)},
        {"entry", constants::roster_entry_context, *coding::encode(Roster::Statement{rootOf(root), phone}), 2048,
         [&](const Roster::Signed& s) { return Roster::verifiedMember(s, rootOf(root)).has_value(); }, seedOf(1)},
        {"card", constants::roster_card_context, *coding::encode(Roster::Card::make(phone.key, "Phone", 1)), 4096,
         [&](const Roster::Signed& s) { return Roster::verifiedCard(s).has_value(); }, seedOf(10)},
    };
    for (const auto& l : limits) {
        // The padded payload is signed afresh at both lengths, so the signature is good each time
        // and the length alone decides.
        EXPECT_TRUE(l.accepts(signRaw(l.signer, l.context, padded(l.json, l.limit)))) << l.what;
        EXPECT_FALSE(l.accepts(signRaw(l.signer, l.context, padded(l.json, l.limit + 1)))) << l.what;
        // Leaves 63 of the 64 signature bytes over an otherwise acceptable payload.
        Roster::Signed shortSignature = signRaw(l.signer, l.context, l.json);
        shortSignature.signature.pop_back();
        EXPECT_FALSE(l.accepts(shortSignature)) << l.what;
        // A statement signed under another kind's context does not pass for this kind.
        EXPECT_FALSE(l.accepts(signRaw(l.signer, constants::roster_key_change_context, l.json))) << l.what;
    }

    // An entry signed by the root but naming another roster is skipped.
    const auto elsewhere = *Roster::signStatement({rootOf(other), phone}, root);
    EXPECT_FALSE(Roster::verifiedMember(elsewhere, rootOf(root)));
    EXPECT_EQ(Roster::verifiedMember(statementFor(root, phone), rootOf(root)), phone);
    // A removed member is a valid, signed result.
    Roster::Member gone = phone;
    gone.removed = true;
    EXPECT_EQ(Roster::verifiedMember(statementFor(root, gone), rootOf(root)), gone);
}

TEST(DeviceRosterSignatures, OfferContentAndItsLimits) {
    const auto root = authorityOf(1);
    const auto a = member(10, "A", true), b = member(11, "B");
    Roster::Offer offer = offerOf(root, {a, b}, {a.key, b.key});
    // A bad statement is skipped alone; a base-listed key without an entry refuses the offer.
    Roster::Signed oversized = offer.members[1];
    // One byte over the 2,048 allowed for an entry. The signature no longer matches the lengthened
    // payload either.
    oversized.payload.resize(2049, ' ');
    // Placed in front so that the good statements are reached only if reading continues past the
    // bad one.
    offer.members.insert(offer.members.begin(), oversized);
    EXPECT_TRUE(Roster::verifiedContent(offer));
    // Drops B's good statement. The base still lists B, and the oversized copy does not count as
    // its entry.
    offer.members.pop_back();
    EXPECT_FALSE(Roster::verifiedContent(offer));

    // Only the first 512 statements are read.
    const Roster::Signed junk{Bytes{'{', '}'}, Bytes(64, 0)};
    // With 511 junk statements the real one is the 512th and is read; with 512 it comes too late.
    // Junk therefore uses up the allowance. The base lists A, so missing A's statement refuses the
    // whole offer.
    for (std::size_t position : {511u, 512u}) {
        Roster::Offer many = offerOf(root, {}, {a.key});
        many.members.assign(position, junk);
        many.members.push_back(statementFor(root, a));
        EXPECT_EQ(Roster::verifiedContent(many).has_value(), position < 512) << position;
    }
    // At most 256 distinct device keys are accepted; a later statement for a known key still counts.
    std::vector<Roster::Member> members;
    for (std::uint32_t i = 0; i < 257; ++i) members.push_back(member(2000 + i, "D"));
    // `members[255]` is the 256th device and still gets in, so the offer holds although the 257th
    // is dropped.
    Roster::Offer crowded = offerOf(root, members, {members[255].key});
    EXPECT_EQ(Roster::verifiedContent(crowded)->entries.size(), 256u);
    // Now the base lists the 257th device. It was dropped by the limit, which leaves a listed key
    // without an entry.
    crowded = offerOf(root, members, {members[256].key});
    EXPECT_FALSE(Roster::verifiedContent(crowded));
    Roster::Member promoted = members[0];
    promoted.manager = true;
    // This statement comes after the device limit is reached, but its key is already known, so it
    // can still replace the earlier entry. It wins because it makes the device a manager.
    crowded.members.push_back(statementFor(root, promoted));
    // Lists the first device instead, as the old base would refuse the offer for the reason just
    // shown.
    crowded.base = offerOf(root, {}, {members[0].key}).base;
    EXPECT_EQ(Roster::verifiedContent(crowded)->entries.at(promoted.key).member, promoted);

    // Offers compare their statements as sets and ignore key changes, and hash alike when equal.
    Roster::Offer reordered = offerOf(root, {b, a}, {a.key, b.key});
    reordered.base = offerOf(root, {a, b}, {a.key, b.key}).base;
    // Repeats B's statement, giving B, A, B. As a set this equals A, B.
    reordered.members.push_back(reordered.members[0]);
    reordered.rotations.push_back(Roster::signRotation(root, rootOf(authorityOf(3))));
    const Roster::Offer ordered = offerOf(root, {a, b}, {a.key, b.key});
    EXPECT_EQ(reordered, ordered);
    EXPECT_EQ(std::hash<Roster::Offer>{}(reordered), std::hash<Roster::Offer>{}(ordered));
    // Two removals leave B alone, so the sets now differ.
    reordered.members.pop_back();
    reordered.members.pop_back();
    EXPECT_NE(reordered, ordered);

    // Two statements for one device: the winner stays whatever the order.
    Roster::Member later = b;
    later.revision = 5;
    later.name = "B2";
    // If the last statement read simply replaced the earlier one, one of these two orders would
    // return revision 1.
    for (bool laterFirst : {false, true}) {
        Roster::Offer twice = offerOf(root, laterFirst ? std::vector{later, b} : std::vector{b, later}, {b.key});
        EXPECT_EQ(Roster::verifiedContent(twice)->entries.at(b.key).member, later);
    }
}

TEST(DeviceRosterSignatures, SupersedesIsATotalOrder) {
    // Both entries of a pair describe the same device. Payload and signature are single
    // stand-alone bytes that encode nothing, which works because `supersedes` compares entries
    // without verifying them.
    auto entry = [](bool manager, bool removed, std::uint64_t revision, std::uint8_t payload, std::uint8_t sig = 0) {
        Roster::Member m = member(10);
        m.manager = manager;
        m.removed = removed;
        m.revision = revision;
        return Roster::Entry{m, {Bytes{payload}, Bytes{sig}}};
    };
    struct Case {
        const char* what;
        Roster::Entry a, b;
        bool aWins;
    };
    // The flags outrank the revision, and removal works in opposite directions: among managers the
    // live entry wins, among others the removed one. Once both are removed, the manager flag no
    // longer helps and revision 2 beats 1. Payload text and then signature text settle what is
    // left.
    const Case cases[] = {
        {"manager beats a higher revision", entry(true, false, 1, 0), entry(false, false, 9, 0), true},
        {"manager beats a removed non-manager", entry(true, false, 1, 0), entry(false, true, 9, 0), true},
        {"both removed: revision decides", entry(true, true, 1, 0), entry(false, true, 2, 0), false},
        {"managers: the live one wins", entry(true, false, 1, 0), entry(true, true, 9, 0), true},
        {"non-managers: the removed one wins", entry(false, true, 1, 0), entry(false, false, 9, 0), true},
        {"same flags: higher revision", entry(false, false, 3, 0), entry(false, false, 2, 0), true},
        // Bytes 0xFB and 0x3E: Base64 "+w" vs "Pg"; URL-safe "-w" (0x2D) sorts below "Pg" (0x50),
        // while the raw bytes order the other way.
        {"payload text, not bytes", entry(false, false, 1, 0x3E), entry(false, false, 1, 0xFB), true},
        {"signature text", entry(false, false, 1, 1, 0x3E), entry(false, false, 1, 1, 0xFB), true},
        {"identical", entry(false, false, 1, 1, 1), entry(false, false, 1, 1, 1), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Roster::supersedes(c.a, c.b), c.aWins) << c.what;
        // Swapping the two must swap the winner, or two devices merging in different orders could
        // end with different entries. The identical pair is left out because neither side wins
        // there.
        if (!(c.a == c.b)) { EXPECT_EQ(Roster::supersedes(c.b, c.a), !c.aWins) << c.what; }
    }
}

TEST(DeviceRosterSignatures, KeyChangeChains) {
    std::vector<Roster::Authority> keys;
    for (std::uint32_t i = 0; i < 70; ++i) keys.push_back(authorityOf(500 + i));
    // Link i leads from key i to key i + 1, so a chain of this length needs one key more than it
    // has links.
    auto chainTo = [&](std::size_t length) {
        std::vector<Roster::Rotation> out;
        for (std::size_t i = 0; i < length; ++i) out.push_back(Roster::signRotation(keys[i], rootOf(keys[i + 1])));
        return out;
    };
    Roster roster;
    roster.root = rootOf(keys[0]);
    Roster::Offer offer;

    // A chain of 64 key changes is followed; 65 are too many.
    offer.root = rootOf(keys[64]);
    offer.rotations = chainTo(64);
    // Reversed on purpose: the walk has to find each link by its old key, not by its position in
    // the offer.
    std::reverse(offer.rotations.begin(), offer.rotations.end());
    ASSERT_TRUE(roster.forwardChain(offer));
    EXPECT_EQ(roster.forwardChain(offer)->size(), 64u);
    // The result comes back in walking order, starting from the roster's current root, whatever
    // the order in the offer.
    EXPECT_EQ(roster.forwardChain(offer)->front().from, roster.root);
    offer.root = rootOf(keys[65]);
    offer.rotations = chainTo(65);
    EXPECT_FALSE(roster.forwardChain(offer));

    // Only the first 256 rotations are looked at.
    offer.root = rootOf(keys[1]);
    for (std::size_t filler : {255u, 256u}) {
        // The filler is a validly signed change between two other keys, so it takes up room
        // without helping the walk. After 255 of them the needed change is the 256th and is seen;
        // after 256 it is not.
        offer.rotations.assign(filler, Roster::signRotation(keys[5], rootOf(keys[6])));
        offer.rotations.push_back(Roster::signRotation(keys[0], rootOf(keys[1])));
        EXPECT_EQ(roster.forwardChain(offer).has_value(), filler < 256) << filler;
    }

    // A rotation to itself is passed over; one back to a retired key ends the walk at once.
    Roster::Rotation self = Roster::signRotation(keys[0], rootOf(keys[0]));
    // Its signature is genuine, yet a change from a key to itself is refused.
    EXPECT_FALSE(Roster::rotationVerifies(self));
    roster.retired = {rootOf(keys[1])};
    offer.root = rootOf(keys[2]);
    // Two routes lead from key 0 to key 2, through key 1 or through key 3. The link to the retired
    // key 1 comes first and stops the walk, although the route through key 3 would have reached
    // the offer's root.
    offer.rotations = {self, Roster::signRotation(keys[0], rootOf(keys[1])), Roster::signRotation(keys[0], rootOf(keys[3])),
                       Roster::signRotation(keys[1], rootOf(keys[2])), Roster::signRotation(keys[3], rootOf(keys[2]))};
    EXPECT_FALSE(roster.forwardChain(offer));
    roster.retired.clear();
    // With nothing retired, the same offer gives a chain of two links.
    EXPECT_EQ(roster.forwardChain(offer)->size(), 2u);

    // Walking back from an offer's root rebuilds its retired keys.
    offer.root = rootOf(keys[3]);
    offer.rotations = chainTo(3);
    // Starts at key 3 and follows the links backwards to key 0. The chain is returned oldest
    // first, and the retired set holds each old key but not the current root.
    const auto [chain, retired] = Roster::backwardChain(offer);
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain.front().from, rootOf(keys[0]));
    EXPECT_EQ(retired, (std::set<Bytes>{rootOf(keys[0]), rootOf(keys[1]), rootOf(keys[2])}));
    offer.rotations.clear();
    EXPECT_TRUE(Roster::backwardChain(offer).first.empty());
}

TEST(DeviceRosterRecords, RosterJSONRoundTripsAndCountsRemovals) {
    const auto root = authorityOf(1);
    const auto a = member(10, "A", true);
    Roster::Member gone = member(11, "B");
    gone.removed = true;
    gone.revision = 2;
    Roster roster;
    roster.root = rootOf(root);
    // The removed device is listed with 2, the same number as its revision, so base and entry
    // agree.
    roster.baseInfo = {rootOf(root), {a.key}, {{gone.key, 2}}};
    roster.base = *Roster::signBase(roster.baseInfo, root);
    // Key 7 is the former root; the rotation added below is the change from it to the current one.
    roster.retired = {rootOf(authorityOf(7))};
    roster.entries[a.key] = {a, statementFor(root, a)};
    roster.entries[gone.key] = {gone, statementFor(root, gone)};
    const auto card = Roster::Card::make(a.key, "A", 3);
    // The card is signed with seed 10 because that is the key of device A.
    roster.cards[a.key] = {card, *Roster::signCard(card, seedOf(10))};
    roster.removals = {{gone.key, coding::Date{12.5}, 3}};
    roster.rotations = {Roster::signRotation(authorityOf(7), roster.root)};

    const auto json = coding::encode(roster);
    ASSERT_TRUE(json);
    ASSERT_TRUE(coding::decode<Roster>(*json));
    EXPECT_EQ(*coding::decode<Roster>(*json), roster);
    // A map keyed by bytes is written as an array that begins with a key string, not as a JSON
    // object.
    EXPECT_NE(textOf(*json).find(R"("entries":[")"), std::string::npos);
    EXPECT_EQ(roster.removalCount(gone.key), 3u);
    // A device without a removal record counts as zero and is not an error.
    EXPECT_EQ(roster.removalCount(a.key), 0u);
    // The lineage is the current root together with the retired one.
    EXPECT_EQ(roster.lineage(), (std::set<Bytes>{roster.root, rootOf(authorityOf(7))}));
    std::string odd = textOf(*json);
    // The 9 skips over the searched text itself, so the extra string lands just inside the array.
    // Key and card then become three items, which no longer pair up, and decoding has to refuse
    // them.
    odd.replace(odd.find(R"("cards":[)") + 9, 0, R"("AA==",)");
    EXPECT_FALSE(coding::decode<Roster>(bytesOf(odd)));
}

}  // namespace
}  // namespace qm::pairing
