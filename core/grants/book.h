// The grant book: a device's network, its owners, the grants and removals it took in, the
// texts it signed and still has to hand over, and the grants it carries for others; settled at
// a given time into the valid grants, the removals in force and the effective owners.
// A Book lives for one operation on one thread; its user stores only the state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/grants/checker.h"
#include "core/grants/token.h"

namespace quillmere_net::grant_book {

using grants::Grant;
using grants::Id;
using grants::Key;
using grants::Outcome;
using grants::Refusal;
using grants::Removal;

struct BookState {
    std::optional<Id> network;
    std::vector<Key> owners;
    std::vector<std::string> grants;
    std::vector<std::string> removals;
    std::vector<std::string> outbox;
    std::vector<std::string> carried;
};

// The access of one device to this one, merged from its valid grants.
struct Access {
    grants::Subject subject;
    grants::Permissions permissions;
    std::vector<std::string> ports;
    std::optional<std::uint64_t> expires;
    grants::Role role = grants::Role::member;
    std::vector<Id> grants;
    Key issuer;
};

// The description of one grant or removal text.
struct Parcel {
    std::string text;
    bool removal = false;
    std::optional<Id> id;
    std::optional<Key> subject;
    std::optional<grants::Targets> targets;
    std::optional<std::uint64_t> expires;
    std::optional<std::string> name;
    std::optional<Key> network_key;
    std::optional<grants::Role> role;
    Key issuer;
};

enum class OfferedKind { grant, removal, carried, known };

struct Offered {
    OfferedKind kind = OfferedKind::known;
    std::optional<grants::Record> record;
};

class Book {
public:
    // A book from a state and this device's key, settled at `now`. `cache` memoises token
    // texts across the operations of one request and must outlive the book.
    static Book open(BookState state, const Key& me, std::uint64_t now, grants::TokenCache& cache);

    void settle(std::uint64_t now);
    std::vector<Key> owners_from(const std::vector<Key>& base, const grants::Removals& removals,
                                 std::uint64_t now) const;
    void set_owners(std::vector<Key> owners, std::uint64_t now);
    bool join_network(const Id& network, std::uint64_t now);
    void found_network(std::uint64_t now);
    void switch_network(const Id& network, std::uint64_t now);
    Outcome<Offered> accept(const std::string& text, std::uint64_t now);
    Outcome<Offered> offer(const std::string& text, std::uint64_t now);
    Outcome<std::string> issue(const Grant& grant, const grants::Signer& signer, std::uint64_t now);
    Outcome<std::string> remove(const Removal& removal, const grants::Signer& signer, std::uint64_t now);
    void delivered(const std::string& text);
    std::vector<Access> access() const;
    std::vector<Parcel> parcels() const;

    const BookState& state() const { return state_; }
    const std::vector<Key>& owners() const { return owners_; }
    const std::vector<Grant>& valid_grants() const { return valid_; }
    const Key& me() const { return me_; }

private:
    Book(BookState state, const Key& me, grants::TokenCache& cache) : state_(std::move(state)), me_(me), cache_(&cache) {}
    grants::Checker checker(const std::vector<Key>& owners, const grants::Removals& removals, std::uint64_t now) const;
    bool is_owner(const Key& k) const;

    BookState state_;
    Key me_;
    grants::TokenCache* cache_;
    std::vector<Grant> valid_;
    grants::Removals in_force_;
    std::vector<Key> owners_;
};

// The parcel of a readable grant or removal text.
std::optional<Parcel> describe(const std::string& text, grants::TokenCache* cache = nullptr);

// JSON forms written into answers.
std::string state_json(const BookState& s);
std::string access_json(const Access& a);
std::string parcel_json(const Parcel& p);

}  // namespace quillmere_net::grant_book
