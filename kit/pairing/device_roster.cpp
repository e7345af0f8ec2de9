/*
 * Signs roster statements (bases, members, cards and key changes) and checks the ones that arrive.
 * The verified functions return the decoded value or nothing, and verifiedContent() uses
 * verifiedBase() and verifiedMember() to reduce an offer to one entry per device. forwardChain()
 * and backwardChain() follow key changes between roster roots. Signature checks share a per-thread
 * memo that lives as long as the outermost VerificationScope; without a scope each check runs
 * afresh. The functions at the end read and write retired keys and device kinds as JSON.
 */
#include "kit/pairing/device_roster.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "constants/pairing_labels.h"
#include "kit/coding/base64.h"
#include "kit/wire/pairing_records.h"
#include "kit/text/text_rules.h"
#include "platform/crypto/public_key.h"

namespace qm::pairing {

namespace {

using crypto::ByteView;


// Copies exactly 32 bytes whatever the view's length, so the size must have been checked before.
crypto::Key32 key32(ByteView bytes) {
    crypto::Key32 out{};
    std::copy_n(bytes.begin(), out.size(), out.begin());
    return out;
}

RosterBytes contextThen(std::string_view context, ByteView payload) {
    RosterBytes message(context.begin(), context.end());
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

// Answers of earlier checks while a verification scope lives: by key and signature, then by the
// exact message, so a signature reused over other bytes is checked on its own.
struct CheckMemo {
    std::map<RosterBytes, std::vector<std::pair<RosterBytes, bool>>> answers;
    std::map<RosterBytes, bool> publicKeys;
};
// Null outside a scope, and then nothing is remembered. Each thread has its own, so no lock is
// needed, and an answer found on one thread does not help another.
thread_local std::unique_ptr<CheckMemo> activeMemo;
thread_local std::uint64_t checksRun = 0;

// A key is tested for being a valid point once per scope too: a roster names the same keys in
// many places.
bool isPublicKey(ByteView key) {
    // Keys of another length skip the memo, which therefore holds only 32-byte keys.
    if (!activeMemo || key.size() != 32) return crypto::ed25519_public_key_valid(key);
    // One lookup both finds and reserves the slot. The false is a placeholder that the next line
    // overwrites for a new key. Invalid keys are remembered as well, so they are not tested again.
    const auto [it, added] = activeMemo->publicKeys.try_emplace(RosterBytes(key.begin(), key.end()), false);
    if (added) it->second = crypto::ed25519_public_key_valid(key);
    return it->second;
}

// The signature must be 64 bytes, since it is copied into a fixed array with no check here;
// verifies() and rotationVerifies() both test that before calling.
bool checkedSignature(ByteView key, const RosterBytes& message, ByteView signature) {
    crypto::Signature64 sig{};
    std::copy(signature.begin(), signature.end(), sig.begin());
    if (!activeMemo) {
        ++checksRun;
        return crypto::ed25519_verify(key32(key), message, sig);
    }
    RosterBytes id(key.begin(), key.end());
    id.insert(id.end(), signature.begin(), signature.end());
    // A pair not seen yet gets an empty list here. Failed checks are stored like passed ones, so a
    // bad signature repeated over the same message costs one verification.
    auto& known = activeMemo->answers[std::move(id)];
    for (const auto& [seen, answer] : known)
        if (seen == message) return answer;
    ++checksRun;
    const bool answer = crypto::ed25519_verify(key32(key), message, sig);
    known.emplace_back(message, answer);
    return answer;
}

// The signature is exactly 64 bytes and verifies under a 32-byte key over context ‖ payload.
bool verifies(ByteView key, std::string_view context, ByteView payload, ByteView signature) {
    if (signature.size() != 64 || !isPublicKey(key)) return false;
    return checkedSignature(key, contextThen(context, payload), signature);
}

// Builds the message with the same contextThen() as verifies(), so both sides cover the same
// bytes.
RosterBytes signedBy(const crypto::SecretKey32& seed, std::string_view context, ByteView payload) {
    const auto sig = crypto::ed25519_sign(seed.bytes(), contextThen(context, payload));
    return RosterBytes(sig.begin(), sig.end());
}

bool validName(std::string_view name) {
    // The limit counts bytes, not letters: 64 two-byte letters just fit, 65 do not.
    return !name.empty() && name.size() <= DeviceRoster::nameBytesLimit && text::hasOnlyLegalCharacters(name) &&
           text::isTrimmed(name);
}

// An absent list and an empty one both pass; 16 addresses pass, 17 do not.
bool validAddressList(const std::optional<std::vector<std::string>>& list) {
    if (!list) return true;
    if (list->size() > 16) return false;
    for (const std::string& item : *list)
        if (item.size() > DeviceRoster::nameBytesLimit || !PairingInvite::splitAddress(item)) return false;
    return true;
}

template <class T>
std::optional<T> decoded(ByteView payload) {
    auto value = coding::decode<T>(payload);
    if (!value) return std::nullopt;
    return std::move(*value);
}

template <class T>
std::optional<DeviceRoster::Signed> signJSON(const T& value, std::string_view context, const crypto::SecretKey32& seed) {
    auto payload = coding::encode(value);
    if (!payload) return std::nullopt;
    DeviceRoster::Signed out;
    // Signed before the next line moves the payload out; the other way round the signature would
    // cover a moved-from buffer.
    out.signature = signedBy(seed, context, *payload);
    out.payload = std::move(*payload);
    return out;
}

}  // namespace

// The keys follow each other without a separator, so the message is unambiguous only while both
// have a fixed length.
RosterBytes rotationMessage(std::span<const std::uint8_t> from, std::span<const std::uint8_t> to) {
    RosterBytes message = contextThen(constants::roster_key_change_context, from);
    message.insert(message.end(), to.begin(), to.end());
    return message;
}

// The index decides whether a key is new, so order_ gets no duplicates and both containers hold
// the same keys. A repeated key keeps its earlier place and does not become newer.
bool RetiredKeys::insert(const std::vector<std::uint8_t>& key) {
    if (!index_.insert(key).second) return false;
    order_.push_back(key);
    return true;
}

void RetiredKeys::keepNewest(std::size_t limit) {
    if (order_.size() <= limit) return;
    // With 5 keys and a limit of 3, drop is 2, so order_[0] and order_[1] go. They leave the index
    // first, because order_ is what names them.
    const std::size_t drop = order_.size() - limit;
    for (std::size_t i = 0; i < drop; ++i) index_.erase(order_[i]);
    order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(drop));
}

std::optional<DeviceRoster::Kind> DeviceRoster::kindFromRawValue(std::string_view raw) {
    if (raw == "phone") return Kind::phone;
    if (raw == "computer") return Kind::computer;
    return std::nullopt;
}

bool DeviceRoster::Member::isValid() const {
    // The shift tests both ends of the range at once. Revision 0 wraps to 2^64 - 1 and fails, 2^32
    // becomes 2^32 - 1 and passes, 2^32 + 1 leaves 1 and fails.
    return isPublicKey(key) && validName(name) && ((revision - 1) >> 32) == 0;
}

DeviceRoster::Card DeviceRoster::Card::make(RosterBytes key, std::string name, double unixSeconds) {
    Card card;
    card.key = std::move(key);
    card.name = std::move(name);
    // Clamped before the cast, because converting a double that does not fit the integer type is
    // undefined. NaN fails both comparisons and ends as 0; 1.5 s gives 1500.
    if (unixSeconds > 4'000'000'000.0) card.updated = 4'000'000'000'000ull;
    else if (unixSeconds > 0) card.updated = static_cast<std::uint64_t>(unixSeconds * 1000.0);
    else card.updated = 0;
    return card;
}

// Judges the contents only; the signature is left to verifiedCard(). Absent optional fields pass,
// but an endpoint that is listed needs a host and a port other than 0.
bool DeviceRoster::Card::isValid() const {
    if (!isPublicKey(key) || !validName(name)) return false;
    if (serviceName && serviceName->size() > nameBytesLimit) return false;
    if (wakeMAC && wakeMAC->size() > nameBytesLimit) return false;
    if (endpoints) {
        if (endpoints->size() > 16) return false;
        for (const auto& endpoint : *endpoints)
            if (endpoint.host.empty() || endpoint.host.size() > nameBytesLimit || endpoint.port == 0) return false;
    }
    return validAddressList(meshCandidates) && validAddressList(relayEndpoints);
}

std::optional<DeviceRoster::Authority> DeviceRoster::Authority::fromRaw(std::span<const std::uint8_t> raw) {
    if (raw.size() != 32) return std::nullopt;
    crypto::SecretKey32 seed;
    std::copy(raw.begin(), raw.end(), seed.bytes().begin());
    return Authority(seed);
}

DeviceRoster::Authority DeviceRoster::Authority::generate() {
    crypto::SecretKey32 seed;
    crypto::random_bytes(seed.bytes());
    return Authority(seed);
}

DeviceRoster::Authority::Authority(const crypto::SecretKey32& seed)
    : seed_(seed), publicKey_(crypto::ed25519_public(seed.bytes())) {}

std::uint32_t DeviceRoster::removalCount(std::span<const std::uint8_t> key) const {
    // Counted in 64 bits so that a base count of 0xFFFFFFFF plus a tombstone does not wrap to 0
    // before min() caps it.
    std::uint64_t count = baseRemovalCount(key);
    const auto entry = entries.find(RosterBytes(key.begin(), key.end()));
    if (entry != entries.end() && entry->second.member.removed) ++count;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFFFFFFull));
}

std::uint32_t DeviceRoster::baseRemovalCount(std::span<const std::uint8_t> key) const {
    for (const auto& record : baseInfo.removed)
        if (std::ranges::equal(record.key, key)) return record.times;
    return 0;
}

std::vector<RosterBytes> DeviceRoster::lineageNewestFirst() const {
    std::vector<RosterBytes> out{root};
    // The retired keys are stored oldest first, so they are walked from the end, stepping back
    // before each read. With none, only the root is returned.
    for (auto it = retired.end(); it != retired.begin();) out.push_back(*--it);
    return out;
}

std::set<RosterBytes> DeviceRoster::refusedAfterLeaving(const std::vector<RosterBytes>& justLeft,
                                                        const std::set<RosterBytes>& before, std::size_t limit) {
    std::set<RosterBytes> kept;
    auto take = [&](const RosterBytes& key) {
        // A key already kept takes no second place. With a limit of 3, two keys just left and five
        // others refused before, only one of the five is kept, the lowest in byte order.
        if (kept.size() < limit) kept.insert(key);
    };
    for (const auto& key : justLeft) take(key);
    for (const auto& key : before) take(key);
    return kept;
}

std::set<RosterBytes> DeviceRoster::lineage() const {
    std::set<RosterBytes> out = retired.asSet();
    out.insert(root);
    return out;
}

// Signs whatever it is given. base.list must already hold the authority's public key, since
// verifiedBase() refuses a base whose list differs from the root that signed it.
std::optional<DeviceRoster::Signed> DeviceRoster::signBase(const Base& base, const Authority& authority) {
    return signJSON(base, constants::roster_base_context, authority.raw());
}

std::optional<DeviceRoster::Signed> DeviceRoster::signStatement(const Statement& statement, const Authority& authority) {
    return signJSON(statement, constants::roster_entry_context, authority.raw());
}

// card.key must be the public key of deviceSeed, because verifiedCard() checks the signature under
// the key inside the card.
std::optional<DeviceRoster::Signed> DeviceRoster::signCard(const Card& card, const crypto::SecretKey32& deviceSeed) {
    return signJSON(card, constants::roster_card_context, deviceSeed);
}

DeviceRoster::Rotation DeviceRoster::signRotation(const Authority& from, std::span<const std::uint8_t> to) {
    Rotation rotation;
    rotation.from.assign(from.publicKey().begin(), from.publicKey().end());
    rotation.to.assign(to.begin(), to.end());
    const auto sig = crypto::ed25519_sign(from.raw().bytes(), rotationMessage(rotation.from, rotation.to));
    rotation.signature.assign(sig.begin(), sig.end());
    return rotation;
}

std::optional<DeviceRoster::Base> DeviceRoster::verifiedBase(const Signed& statement, std::span<const std::uint8_t> root) {
    // Size first, then signature, then decoding, so that only bytes signed by the root reach the
    // JSON decoder.
    if (statement.payload.size() > basePayloadLimit || statement.signature.size() != 64) return std::nullopt;
    if (!verifies(root, constants::roster_base_context, statement.payload, statement.signature)) return std::nullopt;
    auto base = decoded<Base>(statement.payload);
    if (!base || !std::ranges::equal(base->list, root)) return std::nullopt;
    if (base->keys.size() > baseKeysLimit || base->removed.size() > baseRemovedLimit) return std::nullopt;
    for (const auto& key : base->keys)
        if (!isPublicKey(key)) return std::nullopt;
    // A record with 0 times is refused; baseRemovalCount() returns 0 for a key that has no record.
    for (const auto& record : base->removed)
        if (!isPublicKey(record.key) || record.times == 0) return std::nullopt;
    return base;
}

std::optional<DeviceRoster::Member> DeviceRoster::verifiedMember(const Signed& statement, std::span<const std::uint8_t> root) {
    if (statement.payload.size() > entryPayloadLimit || statement.signature.size() != 64) return std::nullopt;
    if (!verifies(root, constants::roster_entry_context, statement.payload, statement.signature)) return std::nullopt;
    auto decodedStatement = decoded<Statement>(statement.payload);
    if (!decodedStatement || !std::ranges::equal(decodedStatement->list, root)) return std::nullopt;
    // A tombstone passes as well: the removed flag is not tested here, so callers have to look at
    // it.
    if (!decodedStatement->member.isValid()) return std::nullopt;
    return std::move(decodedStatement->member);
}

std::optional<DeviceRoster::Card> DeviceRoster::verifiedCard(const Signed& statement) {
    if (statement.payload.size() > cardPayloadLimit || statement.signature.size() != 64) return std::nullopt;
    // Decoded before the signature is checked, unlike bases and members, because the key to check
    // with is inside the payload. A pass proves that the holder of that key signed the card, not
    // that the device belongs to a roster.
    auto card = decoded<Card>(statement.payload);
    if (!card || !card->isValid()) return std::nullopt;
    if (!verifies(card->key, constants::roster_card_context, statement.payload, statement.signature)) return std::nullopt;
    return card;
}

// Ranks a live manager first, then removed entries, manager or not, then a live non-manager;
// revisions decide only within a rank. A removal at revision 2 thus beats a live non-manager at
// revision 9, but loses to a live manager at revision 1.
bool DeviceRoster::supersedes(const Entry& a, const Entry& b) {
    const Member& x = a.member;
    const Member& y = b.member;
    if (x.manager != y.manager && !(x.removed && y.removed)) return x.manager;
    if (x.manager && y.manager && x.removed != y.removed) return !x.removed;
    if (!x.manager && !y.manager && x.removed != y.removed) return x.removed;
    if (x.revision != y.revision) return x.revision > y.revision;
    // The Base64 text is compared, not the raw bytes, and the two orders differ: a first byte of
    // 0xD0 is written "0", which sorts below the "A" of 0x00. Comparing raw bytes could pick
    // another winner.
    const std::string pa = urlSafeBase64(a.signedStatement.payload), pb = urlSafeBase64(b.signedStatement.payload);
    if (pa != pb) return pa > pb;
    return urlSafeBase64(a.signedStatement.signature) > urlSafeBase64(b.signedStatement.signature);
}

std::optional<DeviceRoster::Content> DeviceRoster::verifiedContent(const Offer& offer) {
    if (!isPublicKey(offer.root)) return std::nullopt;
    auto base = verifiedBase(offer.base, offer.root);
    if (!base) return std::nullopt;
    Content content{std::move(*base), {}};
    const std::size_t count = std::min(offer.members.size(), statementsRead);
    for (std::size_t i = 0; i < count; ++i) {
        const Signed& statement = offer.members[i];
        auto member = verifiedMember(statement, offer.root);
        // A statement that fails is skipped and does not by itself refuse the offer.
        if (!member) continue;
        Entry entry{std::move(*member), statement};
        // Of several statements for one device the superseding one stays, whatever their order in
        // the offer. Once 256 distinct keys are held, a new key is dropped, but statements for a
        // held key still count.
        auto found = content.entries.find(entry.member.key);
        if (found != content.entries.end()) {
            if (supersedes(entry, found->second)) found->second = std::move(entry);
        } else if (content.entries.size() < distinctKeysLimit) {
            RosterBytes key = entry.member.key;
            content.entries.emplace(std::move(key), std::move(entry));
        }
    }
    // Each base key needs an entry, and a tombstone counts as one. A base key whose statements
    // were all skipped or dropped refuses the whole offer.
    for (const auto& key : content.base.keys)
        if (!content.entries.contains(key)) return std::nullopt;
    return content;
}

bool DeviceRoster::rotationVerifies(const Rotation& rotation) {
    if (!isPublicKey(rotation.from) || !isPublicKey(rotation.to) || rotation.from == rotation.to) return false;
    if (rotation.signature.size() != 64) return false;
    return checkedSignature(rotation.from, rotationMessage(rotation.from, rotation.to), rotation.signature);
}

DeviceRoster::VerificationScope::VerificationScope() {
    // In a nested scope outermost_ stays false, so its end leaves the shared memo in place.
    if (activeMemo) return;
    activeMemo = std::make_unique<CheckMemo>();
    outermost_ = true;
}

DeviceRoster::VerificationScope::~VerificationScope() {
    if (!outermost_) return;
    // The memo is per thread, so a scope has to end on the thread it began on.
    activeMemo.reset();
}

std::uint64_t DeviceRoster::signatureChecks() { return checksRun; }

namespace {

// The first of the offer's examined rotations that links up and verifies.
template <class Links>
const DeviceRoster::Rotation* firstPassing(const DeviceRoster::Offer& offer, Links links) {
    // The link test runs before the signature check, so rotations that do not join on cost no
    // verification. The pointer returned points into the offer and is good only while the offer
    // lives unchanged.
    const std::size_t examined = std::min(offer.rotations.size(), DeviceRoster::rotationsExamined);
    for (std::size_t i = 0; i < examined; ++i)
        if (links(offer.rotations[i]) && DeviceRoster::rotationVerifies(offer.rotations[i])) return &offer.rotations[i];
    return nullptr;
}

}  // namespace

// Walks from this roster's root to the offer's. With root A and rotations A to B and B to C, an
// offer with root C yields both in that order. Without B to C the result is nothing, not half a
// chain. An offer with the same root also yields nothing.
std::optional<std::vector<DeviceRoster::Rotation>> DeviceRoster::forwardChain(const Offer& offer) const {
    std::vector<Rotation> chain;
    RosterBytes current = root;
    while (chain.size() < chainLimit) {
        const Rotation* taken = firstPassing(offer, [&](const Rotation& r) { return r.from == current; });
        if (!taken) return std::nullopt;
        // A step to the current root or to a retired key is refused, so an offer cannot lead the
        // roster back to a key it has left.
        if (retired.contains(taken->to) || taken->to == root) return std::nullopt;
        // A key this walk has already passed would close a loop.
        for (const auto& earlier : chain)
            if (earlier.from == taken->to) return std::nullopt;
        chain.push_back(*taken);
        current = taken->to;
        if (current == offer.root) return chain;
    }
    return std::nullopt;
}

// A gap is no failure here, unlike in forwardChain(): the walk stops and the part found is
// returned, which may be empty. For root C it takes B to C, then A to B, and returns them reversed
// with the from keys A and B.
std::pair<std::vector<DeviceRoster::Rotation>, std::set<RosterBytes>> DeviceRoster::backwardChain(const Offer& offer) {
    std::vector<Rotation> chain;  // newest first while walking
    std::set<RosterBytes> froms;
    RosterBytes current = offer.root;
    while (chain.size() < chainLimit) {
        const Rotation* taken = firstPassing(offer, [&](const Rotation& r) { return r.to == current; });
        // The offer's root is where the walk starts and is not in froms, so it needs its own test
        // to stop a loop.
        if (!taken || taken->from == offer.root || froms.contains(taken->from)) break;
        chain.push_back(*taken);
        froms.insert(taken->from);
        current = taken->from;
    }
    std::reverse(chain.begin(), chain.end());
    return {std::move(chain), std::move(froms)};
}

}  // namespace qm::pairing

namespace qm::coding {

void Coding<pairing::RetiredKeys>::write(Writer& w, const pairing::RetiredKeys& v) {
    // Comes before the loop so that a set without keys is still written as an array.
    w.emptyArray();
    for (const auto& key : v) {
        Writer e = w.element();
        Coding<Bytes>::write(e, key);
    }
}

pairing::RetiredKeys Coding<pairing::RetiredKeys>::read(Reader& r) {
    pairing::RetiredKeys out;
    const std::size_t n = r.arraySize();
    for (std::size_t i = 0; i < n && !r.failed(); ++i) {
        Reader e = r.element(i);
        Bytes key = Coding<Bytes>::read(e);
        // Leaves before a key that failed to read is inserted. The keys read so far are still
        // returned, so callers must look at the reader's failure.
        if (r.failed()) break;
        out.insert(key);
    }
    return out;
}

pairing::DeviceRoster::Kind Coding<pairing::DeviceRoster::Kind>::read(Reader& r) {
    const std::string raw = r.string();
    // The phone value only fills the return; the failed reader is what tells callers to discard
    // it. An unknown kind below fails the read in the same way.
    if (r.failed()) return pairing::DeviceRoster::Kind::phone;
    if (auto kind = pairing::DeviceRoster::kindFromRawValue(raw)) return *kind;
    r.fail(ErrorKind::dataCorrupted, "Cannot initialize Kind from invalid String value " + raw);
    return pairing::DeviceRoster::Kind::phone;
}

}  // namespace qm::coding
