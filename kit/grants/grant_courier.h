// The host's keeper of its private network's grants: the grant book, a card for every peer Mac
// it heard from, the links to the person's other Macs, and what each peer holds and refused.
// It builds and takes in the letters of the grant exchange, issues and withdraws grants, and
// answers the views the host server asks for (who has access, owner computers, suspended
// devices, guests, invite targets, granted Macs).
//
// A plain value without locks: its owner calls it from the main thread and keeps the only copy.
// Operations take `now` from the caller and read no clock; signing operations take the device's
// 32-byte Ed25519 seed, which is copied only for the core call and wiped after it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/channel/trusted_peer.h"
#include "kit/coding/json_coding.h"
#include "kit/grants/grant_book.h"
#include "kit/grants/grant_letters.h"
#include "kit/wire/granted_mac.h"
#include "kit/wire/mesh_types.h"

namespace qm::grants {

class GrantCourier {
public:
    // The persisted state; sorted, so that equal contents give equal values.
    struct Saved {
        coding::Bytes book;  // the book's state text
        std::vector<Card> cards;
        std::vector<std::string> declined;
        std::optional<std::vector<coding::Bytes>> linked;
        std::optional<std::map<std::string, std::string>> ownerGrants;  // hex device key -> grant id

        static constexpr std::string_view codingName = "Saved";
        static constexpr auto codingFields() {
            using Self = Saved;
            return coding::fieldList(QM_FIELD("book", book), QM_FIELD("cards", cards), QM_FIELD("declined", declined),
                                     QM_FIELD("linked", linked), QM_FIELD("ownerGrants", ownerGrants));
        }
        friend bool operator==(const Saved&, const Saved&) = default;
    };

    // A device that holds a grant on the network.
    struct Guest {
        std::string name;
        coding::Bytes deviceKey;
        coding::Bytes networkKey;
        std::optional<std::vector<coding::Bytes>> reach;  // none: some grant reaches every Mac
        std::optional<coding::Date> expires;              // none: some grant never ends
        bool helperOnly = false;
        friend bool operator==(const Guest&, const Guest&) = default;
    };

    struct Invited {
        std::string text;
        std::string id;
    };

    // The exchange's fixed limits and the letter functions, under the courier's name.
    static constexpr std::uint16_t port = LetterLimits::port;
    static constexpr std::size_t maxLetterBytes = LetterLimits::maxLetterBytes;
    static constexpr std::size_t maxTexts = LetterLimits::maxTexts;
    static constexpr std::size_t maxCards = LetterLimits::maxCards;
    static constexpr std::size_t maxHeld = LetterLimits::maxHeld;
    static constexpr double maxLetterAge = LetterLimits::maxLetterAge;
    static std::string receipt(std::string_view text) { return grants::receipt(text); }
    static Expected<coding::Bytes, LetterError> seal(const Letter& letter, coding::ByteView recipientNetworkKey,
                                                     coding::ByteView signerSeed) {
        return sealLetter(letter, recipientNetworkKey, signerSeed);
    }
    static Expected<Letter, LetterError> open(coding::ByteView sealed, coding::ByteView myNetworkKey, coding::Date now) {
        return openLetter(sealed, myNetworkKey, now);
    }

    // Refusal codes a peer may report that stop a text from being offered to it again.
    static bool isLastingRefusal(std::string_view code);

    GrantCourier(const std::optional<Saved>& saved, coding::Bytes me, std::string name, coding::Date now,
                 GrantBook::CoreCall core = GrantBook::realCore());

    const coding::Bytes& me() const { return me_; }
    std::string name;
    std::vector<std::string> addresses;
    std::vector<std::string> meshCandidates;
    const GrantBook& book() const { return book_; }
    const std::map<coding::Bytes, Card>& cards() const { return cards_; }
    const std::set<std::string>& declined() const { return declined_; }
    const std::set<coding::Bytes>& linked() const { return linked_; }
    const std::map<coding::Bytes, std::string>& ownerGrants() const { return ownerGrants_; }
    bool switchedNetwork() const { return switchedNetwork_; }
    bool inTouch() const { return inTouch_; }

    Saved saved() const;
    const Card* card(coding::ByteView forDevice) const;

    void setPeers(const std::set<coding::Bytes>& peers, const std::set<coding::Bytes>& linked, coding::Date now);
    void refresh(coding::Date now);
    void pruneDeclined();
    void lostTouch() { inTouch_ = false; }
    void acknowledgeSwitch() { switchedNetwork_ = false; }

    // ---- Views ----
    std::vector<Access> access() const;
    std::vector<Access> deviceAccess() const;
    std::vector<mesh::MeshPeer> ownerComputers() const;
    std::set<coding::Bytes> suspended() const;
    std::vector<Card> inviteTargets() const;
    std::vector<Guest> guests(coding::ByteView myNetworkKey) const;
    bool holds(std::string_view text, coding::ByteView device) const;
    std::optional<std::string> refusal(std::string_view text, coding::ByteView device) const;

    // ---- Letter rounds ----
    Letter letter(coding::ByteView to, coding::Date now) const;
    std::optional<Letter> receive(const Letter& letter, coding::ByteView from, coding::Date now);
    void settle(const Letter& reply, coding::ByteView from, coding::Date now);
    bool hasNews(coding::ByteView forPeer) const;

    // ---- Granting and withdrawing ----
    Expected<Invited, Refusal> invite(const Invitation& invitation, coding::ByteView signer, coding::Date now);
    bool present(std::string_view text, coding::ByteView by, coding::Date now);
    Expected<std::vector<std::string>, Refusal> cancelGrants(const std::vector<std::string>& grants,
                                                             coding::ByteView signer, coding::Date now);
    Expected<std::optional<std::string>, Refusal> cancelDevice(coding::ByteView device, coding::ByteView signer,
                                                               coding::Date now);
    void decline(const std::vector<std::string>& grants);
    bool foundIfNoneExists(coding::Date now);
    Expected<int, Refusal> keepLinkedMacsOwners(coding::ByteView signer, coding::Date now);
    std::vector<GrantedMac> grantedMacs(coding::ByteView device, const channel::InviteReach& reach) const;

private:
    bool isOwnerComputer(const Access& a) const;
    // A card whose holder this Mac vouches for: a linked Mac, or a device the book counts among
    // its owners. Anyone else's card is only what its writer said of itself.
    bool isVouchedFor(const Card& card) const;
    std::vector<Card> sortedByName(std::vector<Card> cards) const;
    void reconcileOwners(coding::Date now);
    void pruneRefusals();
    std::vector<std::string> textsToSend(const Card& card) const;
    std::optional<std::map<std::string, std::string>> intake(const Letter& letter, coding::ByteView from,
                                                             coding::Date now);
    std::optional<GrantedMac> grantedMac(const Card& card, const std::vector<const Parcel*>& grants) const;

    coding::Bytes me_;
    GrantBook book_;
    std::map<coding::Bytes, Card> cards_;
    std::set<std::string> declined_;
    std::set<coding::Bytes> linked_;
    std::map<coding::Bytes, std::string> ownerGrants_;
    bool switchedNetwork_ = false;
    bool inTouch_ = false;
    std::map<coding::Bytes, std::set<std::string>> held_;
    std::map<std::string, std::map<coding::Bytes, std::string>> refusals_;
    std::map<coding::Bytes, std::map<std::string, std::string>> owed_;
};

// Names in the order people read lists: by Unicode code point of the composed (NFC) form.
bool nameLess(std::string_view a, std::string_view b);

}  // namespace qm::grants
