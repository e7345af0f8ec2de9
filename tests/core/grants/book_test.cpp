/*
 * Runs signed grants and removals through the book, from the reading of a request to the answer
 * text. The fixture signs tokens with fixed keys, and Book::open settles a stored state of such
 * tokens into owners, valid grants and removals for one device at one time. Later tests change an
 * open book by offering, issuing and settling, then read access and members from the result. The
 * last test takes the same path through JSON text and counts signature checks. Error texts and
 * their positions are compared exactly, so they count as part of the interface.
 */
#include <gtest/gtest.h>

#include "core/grants/book.h"
#include "core/grants/call.h"
#include "core/grants/membership.h"
#include "core/grants/records.h"
#include "core/json/writer.h"
#include "tests/core/grants/grant_fixture.h"

using namespace quillmere_net;
using namespace grant_fixture;
using grant_book::Book;
using grant_book::BookState;

namespace {

const std::string me64(64, 'a');

std::string json_quote(const std::string& s) { return json::quote(s); }

// Returns the bare message without its position, which text() would add, so that the cases below
// need not count columns.
std::string request_error(const std::string& text) {
    auto r = grant_book::read_request(text);
    return r.ok() ? "ok" : r.error.message;
}

// Builds a request that is valid by itself and appends the given members, so each case shows only
// what it is about. With no extra members the comma is left out as well.
std::string with(const std::string& members) {
    return R"({"op":"open","me":")" + me64 + R"(","now":1)" + (members.empty() ? "" : "," + members) + "}";
}

const std::string subject = R"("subject":{"name":"n","deviceKey":")" + me64 + R"("})";
// All seven permissions are given, because leaving one out is an error of its own, as the case
// without console shows.
const std::string permissions =
    R"("permissions":{"screen":true,"audio":true,"control":true,"clipboard":true,"files":true,"privateNetwork":true,"console":true})";

// A second device and its grants in the world's network.
struct BookWorld : World {
    // The fixed seed gives the same key pair on each run, so a failure can be repeated.
    Signer second_owner = Signer::from_seed(seed(9));
    // One cache serves all the books opened within a test.
    grants::TokenCache cache;

    BookState state() const {
        BookState s;
        s.network = network;
        s.owners = {owner.public_key};
        return s;
    }
    // The id is one byte repeated, so a test can get the id of an earlier grant again by calling
    // this with the same number. The role plays no part in the id.
    Grant grant_for(const Key& subject_key, std::uint8_t id, Role role = Role::member) const {
        Grant g = base_grant();
        g.subject.device_key = subject_key;
        g.id.bytes.fill(id);
        g.role = role;
        return g;
    }
    // The grant is a copy, and its issuer is set before signing so that the signed text names the
    // key that signs it. The caller's grant keeps its old issuer.
    std::string signed_by(const Signer& s, Grant g) const {
        g.issuer = s.public_key;
        return sign(g, s).value.value();
    }
    std::string removal_by(const Signer& s, Removal r) const {
        r.issuer = s.public_key;
        return sign(r, s).value.value();
    }
};

}  // namespace

// Covers the strictness of the request reader. Unknown fields are refused at the top level, in the
// invitation and in the permissions, but tolerated inside the state. Null means absent at the top
// level, yet a null owners list within the state is a type error.
TEST(GrantBookRecords, RequestRefusals) {
    struct Case {
        std::string text;
        std::string error;
    };
    // When several things are missing, the first in field order is reported: a request with
    // neither op nor now complains about op. A targets list with a bad key gives the general
    // variant message and not the key error, and a role may also be written as an object with a
    // null value.
    const Case cases[] = {
        {with(""), "ok"},
        {R"({"op":"open","me":")" + me64 + R"("})", "missing field `now`"},
        {R"({"me":")" + me64 + R"("})", "missing field `op`"},
        {with(R"("debug":1)"),
         "unknown field `debug`, expected one of `op`, `state`, `me`, `now`, `network`, `owners`, `text`, "
         "`invitation`, `grant`, `device`, `until`"},
        {R"({"op":"open","now":1,"me":")" + me64.substr(1) + R"("})", "wrong length"},
        {R"({"op":"open","now":1,"me":"A)" + me64.substr(1) + R"("})", "not lowercase hex"},
        {R"({"op":"open","now":1,"me":5})", "invalid type: integer `5`, expected a string"},
        {with(R"("state":{"version":3,"owners":[]})"), "ok"},
        {with(R"("state":{"owners":null})"), "invalid type: unit value, expected a sequence"},
        {with(R"("state":{"grants":[],"grants":[]})"), "duplicate field `grants`"},
        {with(R"("network":null,"owners":null,"text":null,"grant":null,"device":null,"until":null)"), "ok"},
        {with(R"("invitation":{)" + subject + "," + permissions + R"(,"role":"member"})"), "missing field `targets`"},
        {with(R"("invitation":{)" + subject + R"(,"targets":"some",)" + permissions + R"(,"role":"member"})"), "unknown targets"},
        {with(R"("invitation":{)" + subject + R"(,"targets":5,)" + permissions + R"(,"role":"member"})"),
         "data did not match any variant of untagged enum TargetsText"},
        {with(R"("invitation":{)" + subject + R"(,"targets":["x"],)" + permissions + R"(,"role":"member"})"),
         "data did not match any variant of untagged enum TargetsText"},
        {with(R"("invitation":{)" + subject + R"(,"targets":[")" + me64 + R"("],)" + permissions + R"(,"role":"member"})"), "ok"},
        {with(R"("invitation":{)" + subject + R"(,"targets":"all",)" + permissions + R"(,"role":"boss"})"),
         "unknown variant `boss`, expected `member` or `owner`"},
        {with(R"("invitation":{)" + subject + R"(,"targets":"all",)" + permissions + R"(,"role":{"owner":null}})"), "ok"},
        {with(R"("invitation":{"subject":{"name":"n","deviceKey":")" + me64 + R"(","networkKey":null},"targets":"all",)" +
              permissions + R"(,"role":"owner","typo":1})"),
         "unknown field `typo`, expected one of `subject`, `targets`, `permissions`, `ports`, `role`, `expires`"},
        {with(R"("invitation":{)" + subject + R"(,"targets":"all","permissions":{"screen":true,"audio":true,"control":true,"clipboard":true,"files":true,"privateNetwork":true},"role":"member"})"),
         "missing field `console`"},
        {with(R"("invitation":{)" + subject + R"(,"targets":"all","permissions":{"privatenetwork":true},"role":"member"})"),
         "unknown field `privatenetwork`, expected one of `screen`, `audio`, `control`, `clipboard`, `files`, "
         "`privateNetwork`, `console`"},
    };
    for (const auto& c : cases) EXPECT_EQ(request_error(c.text), c.error) << c.text;

    // Positions point where the problem was found.
    auto r = grant_book::read_request("{\"op\":\"open\",\n\"me\":\"" + me64 + "\"}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.text(), "missing field `now` at line 2 column 72");
}

// Unlike the state inside a request, this file refuses unknown fields at its top level. The array
// form may leave out the state but not the key. Column 82 in the second case is the closing quote
// of "version", where the unknown name has been read in full.
TEST(GrantBookRecords, GrantsFile) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"{}", "bad grants file: missing field `me` at line 1 column 2"},
        {R"({"me":")" + me64 + R"(","version":1})",
         "bad grants file: unknown field `version`, expected `me` or `state` at line 1 column 82"},
        {R"({"me":")" + std::string(64, 'A') + R"("})", "bad grants file: not lowercase hex at line 1 column 72"},
        {R"([")" + me64 + R"("])", ""},
        {"[]", "bad grants file: invalid length 0, expected struct GrantsFile with 2 elements at line 1 column 2"},
    };
    // An accepted file is shown as an empty error, which is what the array case expects.
    for (const auto& c : cases) {
        auto f = membership::GrantsFile::parse(c.text);
        EXPECT_EQ(f.file ? "" : f.error, c.error) << c.text;
    }
    // A file without a state is valid and simply has no members.
    auto only_me = membership::GrantsFile::parse(R"({"me":")" + me64 + R"("})");
    ASSERT_TRUE(only_me.file);
    EXPECT_TRUE(only_me.file->members(1).empty());
}

// Ownership is a chain: the first grant makes the second device an owner, and only through that
// does the second grant have a valid issuer. Taking away the first link must undo what hangs on
// it.
TEST(GrantBook, OwnersGrowThroughOwnerGrantsAndShrinkWithRemovals) {
    BookWorld w;
    BookState s = w.state();
    // The owner makes the second device an owner; the second owner grants a third device.
    s.grants.push_back(w.signed_by(w.owner, w.grant_for(w.second_owner.public_key, 1, Role::owner)));
    Key third;
    third.bytes.fill(0x77);
    // The second owner is not in the stored owners list, so this grant counts only if the owner
    // grant before it has been taken into account.
    s.grants.push_back(w.signed_by(w.second_owner, w.grant_for(third, 2)));
    auto book = Book::open(s, w.device, w.now, w.cache);
    EXPECT_EQ(book.owners().size(), 2u);
    EXPECT_EQ(book.valid_grants().size(), 2u);

    // Removing the owner grant takes the second owner's grant with it, and a removal signed by
    // the second owner afterwards no longer counts.
    Removal r = w.base_removal();
    // The removal needs nothing but the id, so the grant is rebuilt with the same number, 1, to
    // get it.
    r.grant = w.grant_for(w.second_owner.public_key, 1).id;
    r.issued = 2000;
    Removal late = w.base_removal();
    // This removal names a device instead of a single grant, so the grant id from the base removal
    // is cleared.
    late.grant.reset();
    late.subject = w.device;
    late.issued = 3000;
    // The later removal is listed first on purpose. Its signer lost ownership at 2000 and it was
    // issued at 3000, so it must be dropped wherever it stands in the list. The text that is no
    // token is dropped too, which leaves one removal.
    s.removals = {w.removal_by(w.second_owner, late), w.removal_by(w.owner, r), "not a token"};
    auto after = Book::open(s, w.device, w.now, w.cache);
    EXPECT_EQ(after.owners(), std::vector<Key>{w.owner.public_key});
    EXPECT_TRUE(after.valid_grants().empty());
    ASSERT_EQ(after.state().removals.size(), 1u);
    // The state is pruned as well: removed grants, and those whose issuer is no longer an owner,
    // are gone from it and not merely left out of valid_grants.
    EXPECT_EQ(after.state().grants.size(), 0u);
}

TEST(GrantBook, OfferIssueCarryAndOutbox) {
    BookWorld w;
    // This book belongs to the owner's own device, so grants aimed at other devices are not for it
    // to use, only to pass on.
    auto book = Book::open(w.state(), w.owner.public_key, w.now, w.cache);
    // Issue for another device: the text stays in the outbox and not in grants.
    Grant other = w.grant_for(w.device, 3);
    other.targets = grants::Targets{false, {w.device}};
    other.issued = w.now;
    auto text = book.issue(other, w.owner, w.now);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(book.state().outbox, std::vector<std::string>{*text.value});
    EXPECT_TRUE(book.state().grants.empty());
    // A text this book issued itself is recognised when it comes back, and is neither added again
    // nor carried.
    EXPECT_EQ(book.offer(*text.value, w.now).value->kind, grant_book::OfferedKind::known);
    // The outsider can sign a token, but its key is not among the owners, so issuing is refused.
    EXPECT_EQ(book.issue(other, w.outsider, w.now).refusal, Refusal::notAnOwner);

    // A carried list holds the newest 256 texts.
    std::vector<std::string> texts;
    for (int i = 0; i < 257; ++i) {
        Grant g = w.grant_for(w.outsider.public_key, 0);
        // The counter is spread over two id bytes, because 257 grants need more numbers than one
        // byte has; with one byte, number 256 would repeat the id of number 0.
        g.id.bytes[0] = static_cast<std::uint8_t>(i);
        g.id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
        g.targets = grants::Targets{false, {w.outsider.public_key}};
        texts.push_back(w.signed_by(w.owner, g));
        auto o = book.offer(texts.back(), w.now);
        ASSERT_TRUE(o.ok());
        EXPECT_EQ(o.value->kind, grant_book::OfferedKind::carried);
    }
    // 257 texts went in and 256 remain. The oldest, texts[0], fell out, so texts[1] is now at the
    // front.
    ASSERT_EQ(book.state().carried.size(), 256u);
    EXPECT_EQ(book.state().carried.front(), texts[1]);

    // The outbox grant goes at its expiry.
    Grant expiring = w.grant_for(w.outsider.public_key, 9);
    expiring.targets = grants::Targets{false, {w.outsider.public_key}};
    expiring.issued = w.now;
    // The expiry is the first moment at which the grant no longer holds: settling at exactly now +
    // 5 removes it, and the outbox goes from two texts to one.
    expiring.expires = w.now + 5;
    ASSERT_TRUE(book.issue(expiring, w.owner, w.now).ok());
    EXPECT_EQ(book.state().outbox.size(), 2u);
    book.settle(w.now + 5);
    EXPECT_EQ(book.state().outbox.size(), 1u);
    // Delivery is reported by the exact token text, which takes that entry out of the outbox.
    book.delivered(*text.value);
    EXPECT_TRUE(book.state().outbox.empty());
}

// A state may know its owners before it knows its network. The first valid grant from such an
// owner supplies the network id.
TEST(GrantBook, OfferAdoptsNetworkOfBaseOwner) {
    BookWorld w;
    BookState s;
    s.owners = {w.owner.public_key};
    auto book = Book::open(s, w.device, w.now, w.cache);
    auto o = book.offer(w.signed_grant(w.base_grant()), w.now);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o.value->kind, grant_book::OfferedKind::grant);
    EXPECT_EQ(book.state().network, w.network);

    // With no owners there is nobody whose word could set the network, so the same grant is
    // refused and the book does not tie itself to a stranger's network.
    Book strangers = Book::open(BookState{}, w.device, w.now, w.cache);
    EXPECT_EQ(strangers.offer(w.signed_grant(w.base_grant()), w.now).refusal, Refusal::otherNetwork);
}

// Both removals have the same issue time and target and differ only in their end, so time alone
// cannot order them. Both are kept, and the outcome must not depend on the order in which they
// arrived.
TEST(GrantBook, RemovalsOfOneSecondApplyInTextOrder) {
    BookWorld w;
    BookState s = w.state();
    Removal a = w.base_removal();
    a.until = w.now + 100;
    Removal b = a;
    b.until.reset();
    s.removals = {w.signed_removal(a), w.signed_removal(b)};
    auto book = Book::open(s, w.device, w.now, w.cache);
    EXPECT_EQ(book.state().removals.size(), 2u);
    // Whatever the order, the removal for good wins.
    Grant g = w.base_grant();
    g.id = w.removed_id;
    s.grants = {w.signed_grant(g)};
    // At now + 200 the removal that ends at now + 100 has run out, so only the one without an end
    // can still keep the grant out.
    EXPECT_TRUE(Book::open(s, w.device, w.now + 200, w.cache).valid_grants().empty());
}

// Two steps of merging are checked. access() joins all grants for one device key into one entry,
// and members() then picks one device for each network key.
TEST(GrantBook, AccessMergesAndMembersChooseOnePerNetworkKey) {
    BookWorld w;
    BookState s = w.state();
    Key net_key;
    net_key.bytes.fill(0x99);
    // All these grants share one network key and turn on private networking, so the devices
    // compete for a single place among the members. The name carries the grant number, which shows
    // whose name was chosen.
    auto network_grant = [&](const Key& device, std::uint8_t id, std::uint64_t issued, std::optional<std::uint64_t> expires,
                             std::vector<std::string> ports, Role role) {
        Grant g = w.grant_for(device, id, role);
        g.issued = issued;
        g.expires = expires;
        g.permissions.private_network = true;
        g.subject.network_key = net_key;
        g.subject.name = "dev" + std::to_string(id);
        g.ports = std::move(ports);
        return w.signed_by(w.owner, g);
    };
    Key low, high;
    low.bytes.fill(0x01);
    high.bytes.fill(0xf0);
    // The grants of the higher device key come first, so the order of the result shows sorting and
    // not the input order.
    s.grants = {network_grant(high, 1, 100, 20'000, {"tcp:22"}, Role::member),
                network_grant(high, 2, 200, 30'000, {"udp:53", "tcp:22"}, Role::member),
                network_grant(low, 3, 100, std::nullopt, {}, Role::member),
                network_grant(low, 4, 50, 15'000, {"tcp:1"}, Role::member)};
    auto book = Book::open(s, w.device, w.now, w.cache);
    auto access = book.access();
    ASSERT_EQ(access.size(), 2u);
    // Access is sorted by device key, so 0x01 comes before 0xf0.
    EXPECT_EQ(access[0].subject.device_key, low);
    EXPECT_FALSE(access[0].expires);         // one grant has no end
    EXPECT_TRUE(access[0].ports.empty());    // one grant has no port limit
    // The name is that of grant 3, issued at 100, and not that of grant 4, issued at 50.
    EXPECT_EQ(access[0].subject.name, "dev3");
    // The widest right wins: of the ends 20,000 and 30,000 the later one holds, and the port lists
    // are united, with tcp:22 kept once although both grants name it.
    EXPECT_EQ(access[1].expires, 30'000u);
    EXPECT_EQ(access[1].ports, (std::vector<std::string>{"tcp:22", "udp:53"}));
    EXPECT_EQ(access[1].grants.front(), w.grant_for(high, 1).id);

    auto members = membership::members(book);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].name, "dev3");  // the lower device key, neither being an owner

    // An owner grant turns the choice round: the higher device key now takes the place, because
    // being an owner counts before the order of keys.
    s.grants.push_back(network_grant(high, 5, 300, std::nullopt, {}, Role::owner));
    members = membership::members(Book::open(s, w.device, w.now, w.cache));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_TRUE(members[0].owner);

    // Expired or screen-only devices are no members.
    s.grants = {network_grant(high, 1, 100, 20'000, {}, Role::member), w.signed_grant(w.base_grant())};
    // The time equals the first grant's end, 20,000, and at that moment it is already over. The
    // base grant is still there, but without the private network it makes no member.
    EXPECT_TRUE(membership::members(Book::open(s, w.device, 20'000, w.cache)).empty());
}

// The state is taken from a first answer and sent back in later requests, as a caller without a
// book of its own would do it.
TEST(GrantBookCall, AnswersAndMemoisedVerification) {
    BookWorld w;
    std::string me = w.owner.public_key.text();
    auto found = grant_book::call(R"({"op":"found","me":")" + me + R"(","now":100})", std::nullopt);
    auto state_at = found.find("\"state\":");
    auto state_end = found.find("},\"access\"");
    // Cuts the state object out of the answer. The start skips the eight characters of the key
    // with its colon, and the length runs through the closing brace that state_end points at,
    // hence minus 7 and not minus 8.
    std::string state = found.substr(state_at + 8, state_end - state_at - 7);

    // The closing brace is left off, and substr(1) later drops the opening one, so each request
    // can put its own op in front of the shared members.
    std::string base = R"({"me":")" + me + R"(","now":100,"state":)" + state;
    // Operation names are case-sensitive. A refusal still carries the state, so the caller does
    // not lose it by sending a bad request.
    EXPECT_NE(grant_book::call(R"({"op":"Open",)" + base.substr(1) + "}", std::nullopt)
                  .find(R"({"ok":false,"refusal":"malformed","message":"malformed","state":{"network":")"),
              std::string::npos);
    auto join_other = grant_book::call(R"({"op":"join","network":")" + std::string(32, 'f') + "\"," + base.substr(1) + "}", std::nullopt);
    EXPECT_NE(join_other.find(R"("refusal":"otherNetwork")"), std::string::npos);
    // A refused join returns the very state that was sent, unchanged.
    EXPECT_NE(join_other.find(state), std::string::npos);

    // Each distinct token is verified once per request, however often settling looks at it.
    std::string grants_list;
    int tokens = 0;
    auto st = w.state();
    for (int i = 0; i < 20; ++i) {
        // The first three grants make new owners, so the set of owners grows while the book
        // settles and the other tokens may need to be judged again. Without the cache, each new
        // look would cost another signature check.
        Grant g = w.grant_for(w.device, static_cast<std::uint8_t>(i), i < 3 ? Role::owner : Role::member);
        g.subject.device_key.bytes[0] = static_cast<std::uint8_t>(i);
        grants_list += (i ? "," : "") + json_quote(w.signed_grant(g));
        ++tokens;
    }
    std::string removals_list;
    for (int i = 0; i < 5; ++i) {
        Removal r = w.base_removal();
        // Changing one byte of the grant id makes the five removals distinct texts; identical ones
        // would share a check and upset the count.
        r.grant->bytes[0] = static_cast<std::uint8_t>(i + 100);
        removals_list += (i ? "," : "") + json_quote(w.signed_removal(r));
        ++tokens;
    }
    std::string request = R"({"op":"open","me":")" + w.device.text() + R"(","now":10000,"state":{"network":")" +
                          w.network.text() + R"(","owners":[")" + w.owner.public_key.text() + R"("],"grants":[)" +
                          grants_list + R"(],"removals":[)" + removals_list + "]}}";
    // The counter keeps running across calls, so only the difference is used: 20 grants and 5
    // removals allow exactly 25 checks.
    auto before = grants::signature_checks();
    auto answer = grant_book::call(request, std::nullopt);
    EXPECT_EQ(grants::signature_checks() - before, static_cast<std::uint64_t>(tokens));
    EXPECT_NE(answer.find(R"("ok":true)"), std::string::npos);
}
