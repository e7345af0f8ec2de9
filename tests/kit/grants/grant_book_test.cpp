// The grant book face over the real core, and what it does with answers it cannot trust.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>

#include "kit/grants/grant_book.h"
#include "tests/kit/grants/grants_fixtures.h"

namespace qm::grants {
namespace {

using test::at;
using test::Device;
using Json = nlohmann::json;

// Sits between the face and the real core: records each request, can shrink the buffer the face
// offers or answer in the core's place.
struct CoreSpy {
    // The book takes the core as a plain function with no object behind it, so everything the spy
    // records or is told has to be static. It is shared by all books that use the spy, and by
    // successive tests.
    static inline std::vector<std::string> requests;
    // Notes whether a signing key came with the request, not the key itself.
    static inline std::vector<bool> keyed;
    // When set, the real core is told this size instead of the buffer's true one. It must not
    // exceed the true size, or the core could write past the end.
    static inline std::optional<std::size_t> capacity;
    static inline std::optional<std::string> forged;

    // Without this, a forged answer or a small capacity from one test would carry over into the
    // next.
    static void reset() {
        requests.clear();
        keyed.clear();
        capacity.reset();
        forged.reset();
    }
    // Keeps the core's calling convention: the result is the length of the answer without its
    // terminating zero, or the complement of that length when the buffer is too small, in which
    // case nothing is written.
    static std::int64_t call(const char* request, const std::uint8_t* key, char* buffer, std::size_t size) {
        requests.emplace_back(request);
        keyed.push_back(key != nullptr);
        if (forged) {
            // The extra byte is for the terminating zero. The complement is negative even for
            // length 0 and still tells the length: an answer of 64 characters in a 64-byte buffer
            // needs 65 and returns -65.
            if (forged->size() + 1 > size) return ~static_cast<std::int64_t>(forged->size());
            std::memcpy(buffer, forged->c_str(), forged->size() + 1);
            return static_cast<std::int64_t>(forged->size());
        }
        return GrantBook::realCore()(request, key, buffer, capacity.value_or(size));
    }
    // Needs at least one request since the last reset, because back() on an empty vector is
    // undefined.
    static Json lastRequest() { return Json::parse(requests.back()); }
};

class GrantBookTest : public ::testing::Test {
protected:
    void SetUp() override { CoreSpy::reset(); }
    Device owner{1}, other{2}, phone{3};

    // By default the invitation ends one hour after at(), the base time of these tests. Cases
    // about bad dates pass their own.
    Invitation phoneInvitation(std::optional<coding::Date> expires = at(3600)) const {
        Invitation inv;
        inv.subject = Subject{"Phone", phone.key, phone.networkKey};
        inv.targets = Targets::all();
        inv.permissions = wire::DevicePermissions(true, true, false, true, false, true, true);
        inv.ports = {"tcp:22"};
        inv.role = Role::member;
        inv.expires = expires;
        return inv;
    }
};

TEST_F(GrantBookTest, OperationsThroughTheRealCore) {
    // Creating a book sends one request, "open". With no saved state it sends an empty object, not
    // null.
    GrantBook book(std::nullopt, owner.key, at(), &CoreSpy::call);
    ASSERT_EQ(CoreSpy::requests.size(), 1u);
    Json open = CoreSpy::lastRequest();
    EXPECT_EQ(open["op"], "open");
    EXPECT_EQ(open["state"], Json::object());
    EXPECT_EQ(open["me"], GrantBook::hexPairs(owner.key));
    EXPECT_EQ(open["now"], 1767225600);
    EXPECT_FALSE(book.network());

    // Founding makes a 16-byte network id and names this device as its first owner.
    book.foundNetwork(at(1));
    ASSERT_TRUE(book.network());
    EXPECT_EQ(book.network()->size(), 16u);
    EXPECT_EQ(book.owners(), std::vector<Bytes>{owner.key});
    EXPECT_TRUE(book.isOwner());

    book.setOwners({other.key, owner.key}, at(2));
    // The owners are sent in the order given, with this device second.
    EXPECT_EQ(CoreSpy::lastRequest()["owners"],
              (Json{GrantBook::hexPairs(other.key), GrantBook::hexPairs(owner.key)}));
    EXPECT_EQ(book.owners().size(), 2u);

    auto issued = book.issue(phoneInvitation(), owner.seedBytes(), at(3));
    ASSERT_TRUE(issued) << issued.error().message;
    EXPECT_EQ(issued->rfind("qmg1.", 0), 0u);
    // The signer's seed reaches the core through the separate key argument of the call.
    EXPECT_TRUE(CoreSpy::keyed.back());
    Json invitation = CoreSpy::lastRequest()["invitation"];
    EXPECT_EQ(invitation["targets"], "all");
    EXPECT_EQ(invitation["role"], "member");
    EXPECT_EQ(invitation["expires"], 1767225600 + 3600);
    EXPECT_TRUE(invitation["permissions"].is_object());
    EXPECT_EQ(invitation["subject"]["networkKey"], GrantBook::hexPairs(phone.networkKey));

    ASSERT_EQ(book.access().size(), 1u);
    const Access& a = book.access()[0];
    EXPECT_EQ(a.subject, (Subject{"Phone", phone.key, phone.networkKey}));
    EXPECT_EQ(a.issuer, owner.key);
    EXPECT_EQ(a.ports, std::vector<std::string>{"tcp:22"});
    EXPECT_EQ(a.expires, at(3600));
    ASSERT_EQ(a.grants.size(), 1u);
    // Copied, because the removal further down empties the access list while the id is still
    // needed.
    const std::string id = a.grants[0];
    EXPECT_EQ(id.size(), 32u);
    // An issued token waits in the outbox until delivered() is called with its text.
    EXPECT_EQ(book.outbox(), std::vector<std::string>{*issued});

    // read() is static and works from the token text alone, without a book or a key.
    auto parcel = GrantBook::read(*issued);
    ASSERT_TRUE(parcel);
    EXPECT_EQ(parcel->kind, Parcel::Kind::grant);
    EXPECT_EQ(parcel->id, id);
    EXPECT_EQ(parcel->subject, phone.key);
    EXPECT_EQ(parcel->issuer, owner.key);
    EXPECT_EQ(parcel->targets, Targets::all());
    EXPECT_EQ(parcel->name, "Phone");
    EXPECT_FALSE(GrantBook::read("qmg1.not-a-token"));

    // Another owner's book on the same network takes the token once.
    GrantBook second(std::nullopt, other.key, at(4));
    ASSERT_TRUE(second.join(*book.network(), at(4)));
    // Both keys are made owners before the offer, so that the token's issuer counts as an owner in
    // this book too.
    second.setOwners({owner.key, other.key}, at(4));
    auto offered = second.offer(*issued, at(5));
    ASSERT_TRUE(offered) << offered.error().message;
    EXPECT_EQ(*offered, Offered::grant);
    // Offering the same token twice is a success with the answer `known`, not a refusal, and adds
    // no second access entry.
    EXPECT_EQ(*second.offer(*issued, at(5)), Offered::known);
    ASSERT_EQ(second.access().size(), 1u);
    // A book that is in a network refuses to join another one; it does not switch.
    auto elsewhere = second.join(Bytes(16, 0x42), at(6));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), (Refusal{"otherNetwork", "made for a different network"}));

    book.delivered(*issued, at(6));
    EXPECT_TRUE(book.outbox().empty());

    // Removing a grant gives a token of its own, which other books can be offered, and takes the
    // access entry out at once.
    auto removal = book.removeGrant(id, at(3600), owner.seedBytes(), at(7));
    ASSERT_TRUE(removal) << removal.error().message;
    EXPECT_EQ(CoreSpy::lastRequest()["until"], 1767225600 + 3600);
    EXPECT_TRUE(book.access().empty());
    auto removalParcel = GrantBook::read(*removal);
    ASSERT_TRUE(removalParcel);
    EXPECT_EQ(removalParcel->kind, Parcel::Kind::removal);

    auto device = book.removeDevice(phone.key, std::nullopt, owner.seedBytes(), at(8));
    ASSERT_TRUE(device);
    // Without an end date the key is left out of the request rather than sent as null.
    EXPECT_FALSE(CoreSpy::lastRequest().contains("until"));
    EXPECT_EQ(CoreSpy::lastRequest()["device"], GrantBook::hexPairs(phone.key));
    // A device that holds no grant can be removed as well. Together with the removed grant and the
    // phone this makes three removals.
    auto deviceUntil = book.removeDevice(other.key, at(100), owner.seedBytes(), at(9));
    ASSERT_TRUE(deviceUntil);
    EXPECT_EQ(CoreSpy::lastRequest()["until"], 1767225600 + 100);
    EXPECT_EQ(book.removals().size(), 3u);

    // Reopening the stored state gives the same lists, and the state is stored with sorted keys.
    GrantBook reopened(book.state(), owner.key, at(10));
    EXPECT_EQ(reopened.parcels().size(), book.parcels().size());
    // This JSON type keeps object keys sorted and dumps without spaces, so the texts are equal
    // only if the stored state has that form already.
    EXPECT_EQ(Json::parse(book.state()).dump(), book.state());
}

TEST_F(GrantBookTest, RefusalsTheFaceMakesItself) {
    GrantBook book(std::nullopt, owner.key, at(), &CoreSpy::call);
    book.foundNetwork(at());
    const std::string state = book.state();
    // The baseline for the checks below: a refusal made by the face must leave this count as it
    // is.
    const std::size_t calls = CoreSpy::requests.size();
    const Refusal badRequest{"malformed", "bad request"};

    struct Case {
        const char* what;
        std::function<std::optional<Refusal>(GrantBook&)> run;
    };
    // The operations return different result types. Reducing each to an optional refusal lets them
    // share one table.
    auto refusalOf = [](const auto& result) -> std::optional<Refusal> {
        if (result) return std::nullopt;
        return result.error();
    };
    // One byte short of a 32-byte seed.
    const Bytes shortSeed(31, 1);
    const std::vector<Case> cases{
        {"31-byte signer for issue", [&](GrantBook& b) { return refusalOf(b.issue(phoneInvitation(), shortSeed, at())); }},
        {"31-byte signer for removeGrant",
         [&](GrantBook& b) { return refusalOf(b.removeGrant(std::string(32, 'a'), std::nullopt, shortSeed, at())); }},
        {"31-byte signer for removeDevice",
         [&](GrantBook& b) { return refusalOf(b.removeDevice(phone.key, std::nullopt, shortSeed, at())); }},
        {"expiry before 1970",
         [&](GrantBook& b) {
             return refusalOf(b.issue(phoneInvitation(coding::Date::fromUnixSeconds(-5)), owner.seedBytes(), at()));
         }},
        {"until before 1970",
         [&](GrantBook& b) {
             return refusalOf(b.removeGrant(std::string(32, 'a'), coding::Date::fromUnixSeconds(-1), owner.seedBytes(), at()));
         }},
        {"device until before 1970",
         [&](GrantBook& b) {
             return refusalOf(b.removeDevice(phone.key, coding::Date::fromUnixSeconds(-1), owner.seedBytes(), at()));
         }},
    };
    // Three things must hold for each case: the same refusal, no new request to the core, and an
    // unchanged state.
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(book), badRequest) << c.what;
        EXPECT_EQ(CoreSpy::requests.size(), calls) << c.what << " reached the core";
        EXPECT_EQ(book.state(), state) << c.what;
    }

    // A network id of 32 bytes (64 hexadecimal digits) is no network id.
    auto joined = GrantBook(std::nullopt, other.key, at(), &CoreSpy::call).join(Bytes(32, 7), at());
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().code, "malformed");
    EXPECT_NE(joined.error().message.find("16 bytes"), std::string::npos);
    EXPECT_EQ(CoreSpy::requests.size(), calls + 1);  // only the new book's "open"

    // A 31-byte device key: creation still works, keeps the state and asks the core nothing.
    GrantBook shortMe(state, Bytes(31, 1), at(), &CoreSpy::call);
    EXPECT_EQ(shortMe.state(), state);
    EXPECT_TRUE(shortMe.access().empty() && shortMe.parcels().empty() && shortMe.effectiveOwners().empty());
    EXPECT_EQ(shortMe.offer("qmg1.x", at()).error(), badRequest);
    EXPECT_EQ(shortMe.join(Bytes(16, 1), at()).error(), badRequest);
    EXPECT_EQ(shortMe.issue(phoneInvitation(), owner.seedBytes(), at()).error(), badRequest);
    EXPECT_EQ(CoreSpy::requests.size(), calls + 1);

    // A time before 1970 is sent as 0.
    book.setOwners({owner.key}, coding::Date::fromUnixSeconds(-100));
    EXPECT_EQ(CoreSpy::lastRequest()["now"], 0);
}

TEST_F(GrantBookTest, AnAnswerLongerThanTheBufferChangesNothing) {
    GrantBook book(std::nullopt, owner.key, at(), &CoreSpy::call);
    book.foundNetwork(at());
    // Gives the book an access entry and a parcel, so that there is something to lose when the
    // next call fails.
    ASSERT_TRUE(book.issue(phoneInvitation(), owner.seedBytes(), at()));
    const std::string state = book.state();
    const auto access = book.access();
    const auto parcels = book.parcels();
    // Set after the preparation, so the earlier calls had the full buffer. The answer to the
    // removal does not fit in 64 bytes and comes back as a negative length.
    CoreSpy::capacity = 64;
    auto r = book.removeDevice(phone.key, std::nullopt, owner.seedBytes(), at(1));
    ASSERT_FALSE(r);
    // The face reports an answer that did not fit in the same words as one that cannot be parsed.
    EXPECT_EQ(r.error(), (Refusal{"malformed", "no answer"}));
    EXPECT_EQ(book.state(), state);
    EXPECT_EQ(book.access(), access);
    EXPECT_EQ(book.parcels(), parcels);
}

TEST_F(GrantBookTest, WhatTheFaceTakesFromAnswers) {
    const std::string owners = GrantBook::hexPairs(owner.key);
    // A parcel with readable text and kind but unreadable details: "some" is no target set, "zz"
    // is not hexadecimal and "0" has an odd number of digits.
    const std::string grantEntry =
        R"({"text":"qmg1.a","kind":"grant","id":"x","targets":"some","subject":"zz","expires":12.5,"issuer":"0"})";
    struct Case {
        const char* what;
        std::string answer;
        std::optional<Refusal> refusal;
        std::optional<std::string> state;  // the stored state afterwards; nothing: unchanged
        // Sizes after the answer. The book starts with one of each, so 1, 1, 1 means that nothing
        // was taken.
        std::size_t access, parcels, owners;
    };
    const std::string access = R"({"subject":{"name":"P","deviceKey":")" + owners +
                               R"("},"permissions":{"screen":false,"audio":false,"control":false,"clipboard":false,"files":false,"privateNetwork":true,"console":false},"role":"member","issuer":")" +
                               owners + R"(","grants":["g"]})";
    // The same entry without permissions, which is dropped instead of being read with default
    // ones.
    const std::string noPermissions = R"({"subject":{"name":"P","deviceKey":")" + owners +
                                      R"("},"role":"member","issuer":")" + owners + R"("})";
    // A refusal can still bring a state: it is stored with its keys sorted and the empty lists
    // replace the old ones. In the last case "abc" is dropped for its odd length while "" is kept
    // as an empty key, giving two owners, and a parcel of kind "other" is dropped.
    const std::vector<Case> cases{
        {"refused with a state", R"({"ok":false,"refusal":"expired","message":"expired","state":{"z":1,"a":{"y":2,"b":3}},"access":[],"owners":[],"parcels":[]})",
         Refusal{"expired", "expired"}, R"({"a":{"b":3,"y":2},"z":1})", 0, 0, 0},
        {"ok without a state", R"({"ok":true})", std::nullopt, std::nullopt, 1, 1, 1},
        {"refused without texts", R"({"ok":false})", Refusal{"malformed", "refused"}, std::nullopt, 1, 1, 1},
        {"not JSON", "{\"ok\":tru", Refusal{"malformed", "no answer"}, std::nullopt, 1, 1, 1},
        {"not an object", "[1]", Refusal{"malformed", "no answer"}, std::nullopt, 1, 1, 1},
        {"entries kept and dropped",
         R"({"ok":true,"state":{},"owners":["abc","",")" + owners + R"("],"access":[)" + access + "," + noPermissions +
             R"(],"parcels":[)" + grantEntry + R"(,{"text":"t","kind":"other"}]})",
         std::nullopt, "{}", 1, 1, 2},
    };
    for (const auto& c : cases) {
        // Clears the forged answer of the previous case, so the new book opens through the real
        // core.
        CoreSpy::reset();
        GrantBook book(std::nullopt, owner.key, at(), &CoreSpy::call);
        // The known starting point: founding takes this answer as it stands and leaves the book
        // with one owner, one access entry and one parcel.
        CoreSpy::forged = R"({"ok":true,"state":{"n":1},"owners":[")" + owners + R"("],"access":[)" + access +
                          R"(],"parcels":[)" + grantEntry + "]}";
        book.foundNetwork(at());
        const std::string before = book.state();
        CoreSpy::forged = c.answer;
        auto r = book.offer("qmg1.a", at());
        if (c.refusal) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), *c.refusal) << c.what;
        } else {
            EXPECT_TRUE(r) << c.what;
        }
        // A case without an expected state requires the one from before the offer.
        EXPECT_EQ(book.state(), c.state.value_or(before)) << c.what;
        EXPECT_EQ(book.access().size(), c.access) << c.what;
        EXPECT_EQ(book.parcels().size(), c.parcels) << c.what;
        EXPECT_EQ(book.effectiveOwners().size(), c.owners) << c.what;
        if (std::string(c.what) == "entries kept and dropped") {
            EXPECT_EQ(book.effectiveOwners()[0], Bytes{});
            const Parcel& p = book.parcels()[0];
            // Details that cannot be read are left empty and the parcel itself is kept. The issuer
            // is not optional, so it becomes empty bytes. The fraction in 12.5 survives.
            EXPECT_FALSE(p.targets);
            EXPECT_FALSE(p.subject);
            EXPECT_TRUE(p.issuer.empty());
            EXPECT_EQ(p.expires, coding::Date::fromUnixSeconds(12.5));
            EXPECT_EQ(book.access()[0].permissions, wire::DevicePermissions::networkOnly());
        }
    }
    // Whatever "offered" says beyond the four known words is `known`.
    for (const char* word : {R"("offered":"weird",)", ""}) {
        GrantBook book(std::nullopt, owner.key, at(), &CoreSpy::call);
        CoreSpy::forged = std::string(R"({"ok":true,)") + word + R"("state":{}})";
        EXPECT_EQ(*book.offer("qmg1.a", at()), Offered::known);
    }
}

TEST(GrantBookHex, PairsAndTheirReading) {
    EXPECT_EQ(GrantBook::hexPairs(Bytes{0x00, 0xab, 0x7f}), "00ab7f");
    EXPECT_EQ(GrantBook::fromHex("00AB7f"), (Bytes{0x00, 0xab, 0x7f}));
    // An empty text is a valid reading of no bytes. It differs from the failures below, an odd
    // number of digits and a character that is not hexadecimal, which give nothing.
    EXPECT_EQ(GrantBook::fromHex(""), Bytes{});
    EXPECT_FALSE(GrantBook::fromHex("abc"));
    EXPECT_FALSE(GrantBook::fromHex("zz"));
}

}  // namespace
}  // namespace qm::grants
