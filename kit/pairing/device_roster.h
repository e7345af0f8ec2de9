// The signed roster of a person's devices: its records with their JSON forms, the validity rules
// for members and cards, and the signature checks a receiver applies (device_roster.cpp). Every
// statement is Ed25519 over a fixed context (constants/pairing_labels.h) followed by the payload
// bytes as carried, which are never re-encoded. Plain values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/json_coding.h"
#include "kit/wire/pairing_records.h"
#include "kit/wire/reach_types.h"
#include "kit/wire/roster_offer.h"
#include "platform/crypto/crypto.h"

namespace qm::pairing {

// The earlier roster keys of a roster: a set that remembers the order keys were added in, so
// that the oldest go first when it is cut. Compares as a set.
class RetiredKeys {
public:
    RetiredKeys() = default;
    RetiredKeys(std::initializer_list<std::vector<std::uint8_t>> keys) {
        for (const auto& key : keys) insert(key);
    }
    bool contains(const std::vector<std::uint8_t>& key) const { return index_.contains(key); }
    // Appends a key not held yet; true when it was new.
    bool insert(const std::vector<std::uint8_t>& key);
    // Drops the oldest keys until at most `limit` remain.
    void keepNewest(std::size_t limit);
    void clear() {
        order_.clear();
        index_.clear();
    }
    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    auto begin() const { return order_.begin(); }
    auto end() const { return order_.end(); }
    const std::set<std::vector<std::uint8_t>>& asSet() const { return index_; }
    friend bool operator==(const RetiredKeys& a, const RetiredKeys& b) { return a.index_ == b.index_; }

private:
    std::vector<std::vector<std::uint8_t>> order_;  // oldest first
    std::set<std::vector<std::uint8_t>> index_;
};

struct DeviceRoster {
    static constexpr std::size_t maxMembers = 64;
    static constexpr std::size_t maxRotations = 64;
    // What a receiver reads of one offer, checked before the work it bounds.
    static constexpr std::size_t basePayloadLimit = 65536;
    static constexpr std::size_t entryPayloadLimit = 2048;
    static constexpr std::size_t cardPayloadLimit = 4096;
    static constexpr std::size_t baseKeysLimit = 64;
    static constexpr std::size_t baseRemovedLimit = 256;
    static constexpr std::size_t statementsRead = 512;
    static constexpr std::size_t distinctKeysLimit = 256;
    static constexpr std::size_t rotationsExamined = 256;
    static constexpr std::size_t chainLimit = 64;
    static constexpr std::size_t nameBytesLimit = 128;
    static constexpr std::uint64_t revisionLimit = 1ull << 32;

    enum class Kind { phone, computer };
    static std::optional<Kind> kindFromRawValue(std::string_view raw);
    static std::string_view rawValue(Kind kind) { return kind == Kind::phone ? "phone" : "computer"; }

    struct Member {
        RosterBytes key;
        std::string name;
        Kind kind = Kind::phone;
        bool manager = false;
        std::uint64_t revision = 1;
        bool removed = false;

        // A public key, a legal trimmed name of 1-128 bytes, a revision from 1 to 2^32.
        bool isValid() const;

        static constexpr std::string_view codingName = "Member";
        static constexpr auto codingFields() {
            using Self = Member;
            return coding::fieldList(QM_FIELD("key", key), QM_FIELD("name", name), QM_FIELD("kind", kind),
                                     QM_FIELD("manager", manager), QM_FIELD("revision", revision),
                                     QM_FIELD("removed", removed));
        }
        QM_RECORD_EQUALITY(Member)
    };

    // The signed parts of an offer and the offer itself are the values the device-list message
    // carries (kit/wire/roster_offer.h).
    using Signed = RosterSigned;
    using Rotation = RosterRotation;
    using Offer = RosterOffer;

    struct Card {
        RosterBytes key;
        std::uint64_t updated = 0;  // milliseconds since 1970
        std::string name;
        std::optional<std::string> serviceName;
        std::optional<std::vector<reach::ReachableEndpoint>> endpoints;
        std::optional<std::vector<std::string>> meshCandidates;
        std::optional<std::vector<std::string>> relayEndpoints;
        std::optional<std::string> wakeMAC;

        // `updated` from a time: seconds since 1970 clamped to 0 ... 4,000,000,000, in milliseconds.
        static Card make(RosterBytes key, std::string name, double unixSeconds);
        bool isValid() const;

        static constexpr std::string_view codingName = "Card";
        static constexpr auto codingFields() {
            using Self = Card;
            return coding::fieldList(QM_FIELD("key", key), QM_FIELD("updated", updated), QM_FIELD("name", name),
                                     QM_FIELD("serviceName", serviceName), QM_FIELD("endpoints", endpoints),
                                     QM_FIELD("meshCandidates", meshCandidates),
                                     QM_FIELD("relayEndpoints", relayEndpoints), QM_FIELD("wakeMAC", wakeMAC));
        }
        QM_RECORD_EQUALITY(Card)
    };

    struct Rejoin {
        RosterBytes root;
        std::uint32_t removals = 0;

        static constexpr std::string_view codingName = "Rejoin";
        static constexpr auto codingFields() {
            using Self = Rejoin;
            return coding::fieldList(QM_FIELD("root", root), QM_FIELD("removals", removals));
        }
        QM_RECORD_EQUALITY(Rejoin)
    };

    struct BaseRemoved {
        RosterBytes key;
        std::uint32_t times = 0;

        static constexpr std::string_view codingName = "Removed";
        static constexpr auto codingFields() {
            using Self = BaseRemoved;
            return coding::fieldList(QM_FIELD("key", key), QM_FIELD("times", times));
        }
        QM_RECORD_EQUALITY(BaseRemoved)
    };

    struct Base {
        RosterBytes list;               // the roster key that signs it
        std::vector<RosterBytes> keys;  // members at that moment, ascending
        std::vector<BaseRemoved> removed;

        static constexpr std::string_view codingName = "Base";
        static constexpr auto codingFields() {
            using Self = Base;
            return coding::fieldList(QM_FIELD("list", list), QM_FIELD("keys", keys), QM_FIELD("removed", removed));
        }
        QM_RECORD_EQUALITY(Base)
    };

    struct Entry {
        Member member;
        Signed signedStatement;

        static constexpr std::string_view codingName = "Entry";
        static constexpr auto codingFields() {
            using Self = Entry;
            return coding::fieldList(QM_FIELD("member", member), QM_FIELD("signed", signedStatement));
        }
        QM_RECORD_EQUALITY(Entry)
    };

    struct CardEntry {
        Card card;
        Signed signedStatement;

        static constexpr std::string_view codingName = "CardEntry";
        static constexpr auto codingFields() {
            using Self = CardEntry;
            return coding::fieldList(QM_FIELD("card", card), QM_FIELD("signed", signedStatement));
        }
        QM_RECORD_EQUALITY(CardEntry)
    };

    // What an entry's signature covers.
    struct Statement {
        RosterBytes list;
        Member member;

        static constexpr std::string_view codingName = "Statement";
        static constexpr auto codingFields() {
            using Self = Statement;
            return coding::fieldList(QM_FIELD("list", list), QM_FIELD("member", member));
        }
        QM_RECORD_EQUALITY(Statement)
    };

    struct RemovalNote {
        RosterBytes key;
        coding::Date at;
        std::uint32_t number = 0;

        static constexpr std::string_view codingName = "RemovalNote";
        static constexpr auto codingFields() {
            using Self = RemovalNote;
            return coding::fieldList(QM_FIELD("key", key), QM_FIELD("at", at), QM_FIELD("number", number));
        }
        QM_RECORD_EQUALITY(RemovalNote)
    };

    // The roster key a manager holds: an Ed25519 seed, wiped when dropped.
    class Authority {
    public:
        // Nothing unless exactly 32 bytes.
        static std::optional<Authority> fromRaw(std::span<const std::uint8_t> raw);
        static Authority generate();
        const crypto::SecretKey32& raw() const { return seed_; }
        const crypto::Key32& publicKey() const { return publicKey_; }

    private:
        explicit Authority(const crypto::SecretKey32& seed);
        crypto::SecretKey32 seed_;
        crypto::Key32 publicKey_{};
    };

    // ---- The roster value; its fields change only through the roster's operations ----
    RosterBytes root;
    Signed base;
    Base baseInfo;
    std::vector<Rotation> rotations;  // oldest first
    RetiredKeys retired;
    std::map<RosterBytes, Entry> entries;
    std::map<RosterBytes, CardEntry> cards;
    std::vector<RemovalNote> removals;

    static constexpr std::string_view codingName = "DeviceRoster";
    static constexpr auto codingFields() {
        using Self = DeviceRoster;
        return coding::fieldList(QM_FIELD("root", root), QM_FIELD("base", base), QM_FIELD("baseInfo", baseInfo),
                                 QM_FIELD("rotations", rotations), QM_FIELD("retired", retired),
                                 QM_FIELD("entries", entries), QM_FIELD("cards", cards),
                                 QM_FIELD("removals", removals));
    }
    QM_RECORD_EQUALITY(DeviceRoster)

    // The base removal count of a key, plus one when its entry is a tombstone, at most 2^32 - 1.
    std::uint32_t removalCount(std::span<const std::uint8_t> key) const;
    // The `times` recorded for a key in the base, 0 when none.
    std::uint32_t baseRemovalCount(std::span<const std::uint8_t> key) const;
    // `retired` with `root`.
    std::set<RosterBytes> lineage() const;
    // The root, then the retired keys from the newest to the oldest.
    std::vector<RosterBytes> lineageNewestFirst() const;
    // What a device refuses after leaving a roster: the lineage just left first (newest first),
    // then the roots refused before, at most `limit`, so that the cut never lets the roster just
    // left pull the device back in.
    static std::set<RosterBytes> refusedAfterLeaving(const std::vector<RosterBytes>& justLeft,
                                                     const std::set<RosterBytes>& before, std::size_t limit);

    // ---- Signatures ----
    static std::optional<Signed> signBase(const Base& base, const Authority& authority);
    static std::optional<Signed> signStatement(const Statement& statement, const Authority& authority);
    static std::optional<Signed> signCard(const Card& card, const crypto::SecretKey32& deviceSeed);
    static Rotation signRotation(const Authority& from, std::span<const std::uint8_t> to);

    static std::optional<Base> verifiedBase(const Signed& statement, std::span<const std::uint8_t> root);
    static std::optional<Member> verifiedMember(const Signed& statement, std::span<const std::uint8_t> root);
    static std::optional<Card> verifiedCard(const Signed& statement);
    struct Content {
        Base base;
        std::map<RosterBytes, Entry> entries;
    };
    static std::optional<Content> verifiedContent(const Offer& offer);
    // True when `a` wins over `b` (two entries for one device): a total order.
    static bool supersedes(const Entry& a, const Entry& b);
    // A rotation passes: both keys public and different, a 64-byte signature by `from`.
    static bool rotationVerifies(const Rotation& rotation);
    // The key changes from this roster's root to the offer's, oldest first; nothing when none.
    std::optional<std::vector<Rotation>> forwardChain(const Offer& offer) const;
    // The key changes that lead to the offer's root, oldest first, and their `from` keys.
    static std::pair<std::vector<Rotation>, std::set<RosterBytes>> backwardChain(const Offer& offer);

    // ---- Local operations (roster_operations.cpp) ----
    // Bounds the operations keep beside maxMembers and maxRotations.
    static constexpr std::size_t entriesLimit = 96;       // a new device past it goes through a key change
    static constexpr std::size_t tombstonesLimit = 32;    // a removal at it goes through a key change
    static constexpr std::size_t removalNotesLimit = 32;
    static constexpr std::size_t removalCountsLimit = 256;
    static constexpr double removalNoteLifetime = 2'592'000;  // 30 days
    // `retired` keeps at most this many keys, oldest dropped first; an offer of a state older than
    // all of them then reads as foreign instead of behind.
    static constexpr std::size_t retiredLimit = 4096;

    enum class Failure { notManager, unknownDevice, invalid, full, lastManager, isSelf };
    enum class JoinPolicy { never, whenAlone, always };

    struct Change {
        enum class Result { unchanged, updated, joined, behind, foreign, removed };
        Result result = Result::unchanged;
        std::vector<Member> gained;
        std::vector<Member> lost;
        std::vector<Member> notCarried;
        bool reply = false;
        bool removedOnPurpose = false;
        std::optional<Rejoin> leftAt;
        static Change of(Result result) {
            Change change;
            change.result = result;
            return change;
        }
        friend bool operator==(const Change&, const Change&) = default;
    };
    static std::string_view caseName(Change::Result result);

    // Members (entries not marked removed) by lower-cased, canonically composed name, then by
    // the URL-safe Base64 of the key.
    std::vector<Member> members() const;
    std::optional<Member> member(std::span<const std::uint8_t> key) const;
    bool isMember(std::span<const std::uint8_t> key) const;
    bool isManager(std::span<const std::uint8_t> key) const;
    std::optional<Card> card(std::span<const std::uint8_t> key) const;
    bool wasTakenOff(std::span<const std::uint8_t> key) const;
    bool accepts(const std::optional<Authority>& authority) const;
    bool acceptsKey(std::span<const std::uint8_t> raw, std::span<const std::uint8_t> me) const;
    // Statements in payload-byte order, tombstones included; the farewell carries no cards.
    Offer offer() const;
    Offer farewell() const;
    // The offer comes from this roster's lineage and carries a valid statement of `key` as a member.
    bool vouches(const Offer& offer, std::span<const std::uint8_t> key) const;

    struct Created;
    // Each change tests in its documented order and leaves the roster and the authority exactly as
    // they were when it fails. Operations that change the key replace `authority`.
    static Expected<Created, Failure> create(std::span<const std::uint8_t> founder, std::string_view name, Kind kind);
    std::optional<Failure> add(std::span<const std::uint8_t> key, std::string_view name, Kind kind, bool manager,
                               std::span<const std::uint8_t> by, std::optional<Authority>& authority);
    std::optional<Failure> setManager(std::span<const std::uint8_t> key, bool manager, std::span<const std::uint8_t> by,
                                      std::optional<Authority>& authority);
    std::optional<Failure> remove(std::span<const std::uint8_t> key, std::span<const std::uint8_t> by,
                                  std::optional<Authority>& authority, coding::Date now);
    // Removes again every noted device a merge brought back; the keys removed, in note order.
    std::vector<RosterBytes> reapplyRemovals(std::span<const std::uint8_t> by, std::optional<Authority>& authority,
                                             coding::Date now);
    std::optional<Failure> setCard(Card card, const crypto::SecretKey32& identityKey);
    void pruneRemovalNotes(coding::Date now);

    // ---- Receiving an offer (roster_receive.cpp); never fails ----
    static Change receive(const Offer& offer, std::optional<DeviceRoster>& into, std::span<const std::uint8_t> me,
                          std::span<const std::uint8_t> from, JoinPolicy join, const std::set<RosterBytes>& refusing,
                          const std::set<RosterBytes>& refusingLists, const std::optional<Rejoin>& rejoin,
                          coding::Date now);

    // While one lives on this thread, each signature the roster checks is checked once: a second
    // check of the same key, context, payload and signature answers from memory. Nested scopes
    // share the outermost one.
    class VerificationScope {
    public:
        VerificationScope();
        ~VerificationScope();
        VerificationScope(const VerificationScope&) = delete;
        VerificationScope& operator=(const VerificationScope&) = delete;

    private:
        bool outermost_ = false;
    };
    // Ed25519 verifications the roster has run on this thread (for tests and benchmarks).
    static std::uint64_t signatureChecks();

private:
    std::optional<Failure> signEntry(const Member& member, const Authority& authority);
    std::optional<Failure> changeKey(const std::vector<Member>& members, const std::vector<RosterBytes>& removed,
                                     std::optional<Authority>& authority);
    bool entryIsLive(std::span<const std::uint8_t> key) const;
    // Merging (roster_receive.cpp).
    enum class Outcome { unchanged, updated, behind, foreign };
    Outcome merge(const Offer& offer);
    bool mergeStatements(const Offer& offer);
    bool mergeCards(const Offer& offer);
    bool dropCardsOfNonMembers();
    static std::optional<DeviceRoster> adopt(const Offer& offer, std::span<const std::uint8_t> me);
    void retire(const RosterBytes& key);
};

struct DeviceRoster::Created {
    DeviceRoster roster;
    Authority authority;
};


// The message a rotation signs: the key-change context, the old root, the new one (100 bytes).
RosterBytes rotationMessage(std::span<const std::uint8_t> from, std::span<const std::uint8_t> to);

}  // namespace qm::pairing

namespace qm::coding {

// An array of keys in the order they were retired; a repeated key is read once.
template <>
struct Coding<pairing::RetiredKeys> {
    static void write(Writer& w, const pairing::RetiredKeys& v);
    static pairing::RetiredKeys read(Reader& r);
};

template <>
struct Coding<pairing::DeviceRoster::Kind> {
    static void write(Writer& w, pairing::DeviceRoster::Kind v) { w.string(pairing::DeviceRoster::rawValue(v)); }
    static pairing::DeviceRoster::Kind read(Reader& r);
};

}  // namespace qm::coding
