// The signed roster of a person's devices: its records with their JSON forms, the validity rules
// for members and cards, and the signature checks a receiver applies (device_roster.cpp). Every
// statement is Ed25519 over a fixed context (constants/pairing_labels.h) followed by the payload
// bytes as carried, which are never re-encoded. Plain values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/coding/json_coding.h"
#include "kit/reach/reach_types.h"
#include "platform/crypto/crypto.h"

namespace qm::pairing {

using RosterBytes = std::vector<std::uint8_t>;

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
            return std::tuple{QM_FIELD("key", key), QM_FIELD("name", name), QM_FIELD("kind", kind),
                              QM_FIELD("manager", manager), QM_FIELD("revision", revision), QM_FIELD("removed", removed)};
        }
        QM_RECORD_EQUALITY(Member)
    };

    struct Signed {
        RosterBytes payload;
        RosterBytes signature;

        static constexpr std::string_view codingName = "Signed";
        static constexpr auto codingFields() {
            using Self = Signed;
            return std::tuple{QM_FIELD("payload", payload), QM_FIELD("signature", signature)};
        }
        QM_RECORD_EQUALITY(Signed)
        friend auto operator<=>(const Signed& a, const Signed& b) {
            return std::tie(a.payload, a.signature) <=> std::tie(b.payload, b.signature);
        }
    };

    struct Rotation {
        RosterBytes from;
        RosterBytes to;
        RosterBytes signature;

        static constexpr std::string_view codingName = "Rotation";
        static constexpr auto codingFields() {
            using Self = Rotation;
            return std::tuple{QM_FIELD("from", from), QM_FIELD("to", to), QM_FIELD("signature", signature)};
        }
        QM_RECORD_EQUALITY(Rotation)
    };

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
            return std::tuple{QM_FIELD("key", key),
                              QM_FIELD("updated", updated),
                              QM_FIELD("name", name),
                              QM_FIELD("serviceName", serviceName),
                              QM_FIELD("endpoints", endpoints),
                              QM_FIELD("meshCandidates", meshCandidates),
                              QM_FIELD("relayEndpoints", relayEndpoints),
                              QM_FIELD("wakeMAC", wakeMAC)};
        }
        QM_RECORD_EQUALITY(Card)
    };

    struct Offer {
        RosterBytes root;
        Signed base;
        std::vector<Rotation> rotations;
        std::vector<Signed> members;
        std::vector<Signed> cards;

        static constexpr std::string_view codingName = "Offer";
        static constexpr auto codingFields() {
            using Self = Offer;
            return std::tuple{QM_FIELD("root", root), QM_FIELD("base", base), QM_FIELD("rotations", rotations),
                              QM_FIELD("members", members), QM_FIELD("cards", cards)};
        }
        // Roots and bases equal, members and cards equal as sets; rotations are not compared.
        friend bool operator==(const Offer& a, const Offer& b);
    };

    struct Rejoin {
        RosterBytes root;
        std::uint32_t removals = 0;

        static constexpr std::string_view codingName = "Rejoin";
        static constexpr auto codingFields() {
            using Self = Rejoin;
            return std::tuple{QM_FIELD("root", root), QM_FIELD("removals", removals)};
        }
        QM_RECORD_EQUALITY(Rejoin)
    };

    struct BaseRemoved {
        RosterBytes key;
        std::uint32_t times = 0;

        static constexpr std::string_view codingName = "Removed";
        static constexpr auto codingFields() {
            using Self = BaseRemoved;
            return std::tuple{QM_FIELD("key", key), QM_FIELD("times", times)};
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
            return std::tuple{QM_FIELD("list", list), QM_FIELD("keys", keys), QM_FIELD("removed", removed)};
        }
        QM_RECORD_EQUALITY(Base)
    };

    struct Entry {
        Member member;
        Signed signedStatement;

        static constexpr std::string_view codingName = "Entry";
        static constexpr auto codingFields() {
            using Self = Entry;
            return std::tuple{QM_FIELD("member", member), QM_FIELD("signed", signedStatement)};
        }
        QM_RECORD_EQUALITY(Entry)
    };

    struct CardEntry {
        Card card;
        Signed signedStatement;

        static constexpr std::string_view codingName = "CardEntry";
        static constexpr auto codingFields() {
            using Self = CardEntry;
            return std::tuple{QM_FIELD("card", card), QM_FIELD("signed", signedStatement)};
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
            return std::tuple{QM_FIELD("list", list), QM_FIELD("member", member)};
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
            return std::tuple{QM_FIELD("key", key), QM_FIELD("at", at), QM_FIELD("number", number)};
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
    std::set<RosterBytes> retired;
    std::map<RosterBytes, Entry> entries;
    std::map<RosterBytes, CardEntry> cards;
    std::vector<RemovalNote> removals;

    static constexpr std::string_view codingName = "DeviceRoster";
    static constexpr auto codingFields() {
        using Self = DeviceRoster;
        return std::tuple{QM_FIELD("root", root),           QM_FIELD("base", base),
                          QM_FIELD("baseInfo", baseInfo),   QM_FIELD("rotations", rotations),
                          QM_FIELD("retired", retired),     QM_FIELD("entries", entries),
                          QM_FIELD("cards", cards),         QM_FIELD("removals", removals)};
    }
    QM_RECORD_EQUALITY(DeviceRoster)

    // The base removal count of a key, plus one when its entry is a tombstone, at most 2^32 - 1.
    std::uint32_t removalCount(std::span<const std::uint8_t> key) const;
    // `retired` with `root`.
    std::set<RosterBytes> lineage() const;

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
};

// Standard Base64 with "+" as "-", "/" as "_" and no "="; the roster orders byte strings by it.
std::string urlSafeBase64(std::span<const std::uint8_t> bytes);
// The message a rotation signs: the key-change context, the old root, the new one (100 bytes).
RosterBytes rotationMessage(std::span<const std::uint8_t> from, std::span<const std::uint8_t> to);

}  // namespace qm::pairing

namespace qm::coding {

template <>
struct Coding<pairing::DeviceRoster::Kind> {
    static void write(Writer& w, pairing::DeviceRoster::Kind v) { w.string(pairing::DeviceRoster::rawValue(v)); }
    static pairing::DeviceRoster::Kind read(Reader& r);
};

}  // namespace qm::coding

// Offers that are equal (same root and base, the same statements in any order) hash alike.
template <>
struct std::hash<qm::pairing::DeviceRoster::Offer> {
    std::size_t operator()(const qm::pairing::DeviceRoster::Offer& offer) const {
        std::size_t seed = 0;
        qm::coding::hashValue(seed, offer.root);
        qm::coding::hashValue(seed, offer.base.payload);
        qm::coding::hashValue(seed, offer.base.signature);
        return seed;
    }
};
