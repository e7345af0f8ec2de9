/*
 * Keeps an account's member list as sealed notes on the board. sync() reads the board once and
 * decides from two facts, whether the marker note is there and whether the key store has a key, if
 * this computer may publish, must wait or holds the wrong key. When it may, publishWith() writes
 * its record if needed and members() turns the notes already read into peers. leave() needs no
 * marker: it writes the record once more, marked as left.
 */
#include "kit/rendezvous/account_network.h"

#include <algorithm>
#include <cmath>

#include "kit/mesh/mac_card.h"
#include "kit/mesh/service_knocks.h"
#include "platform/crypto/crypto.h"

namespace qm::rendezvous {
namespace {

using Error = AccountNetwork::Error;

// An error without a key store status; a status is given only when saving a fresh key fails.
Error boardError(RendezvousError error) { return {std::move(error), std::nullopt}; }

// Publishes `me` under `key` unless the board already holds the same record, young enough.
runtime::Task<Expected<AccountNetwork::Outcome, Error>> publishWith(NoteBoard& board, const AccountMember& me,
                                                                    const PresenceSecret& key,
                                                                    const std::map<std::string, Bytes>& notes,
                                                                    coding::Date now) {
    // Sealed before the lookup because the result carries the note's name, under which the record
    // of an earlier sync is found again.
    auto sealed = AccountNetwork::seal(me, key);
    if (!sealed) co_return unexpected(boardError(sealed.error()));
    bool current = false;
    if (auto found = notes.find(sealed->first); found != notes.end()) {
        auto own = key.open<AccountMember>(found->second, AccountNetwork::memberKind);
        if (own && own->sameContent(me)) {
            const double age = me.updated.secondsSinceReference - own->updated.secondsSinceReference;
            // The same content from 3,600 s ago is left alone; at 86,400 s it is written again,
            // long before the others would drop it at maxAge. A NaN age, which the comparison
            // alone would take for old, causes no write.
            current = std::isnan(age) || age < AccountNetwork::republishAfter;
        }
    }
    if (!current) {
        std::map<std::string, Bytes> note;
        note.emplace(sealed->first, std::move(sealed->second));
        auto written = co_await board.write(std::move(note));
        if (!written) co_return unexpected(boardError(written.error()));
    }
    // The notes from before the write are enough, since members() leaves this computer's own
    // record out.
    co_return AccountNetwork::Members{AccountNetwork::members(notes, key, me.publicKey, now)};
}

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

bool AccountMember::sameContent(const AccountMember& other) const {
    // `left` counts as content, so a record marked as left is replaced at once when the computer
    // comes back, however young it is.
    return name == other.name && publicKey == other.publicKey && endpoint == other.endpoint && left == other.left;
}

mesh::MeshPeer AccountMember::peer() const {
    mesh::MeshPeer p;
    p.name = name;
    p.publicKey = publicKey;
    p.endpoint = endpoint;
    return p;
}

std::string AccountNetwork::keyID(const PresenceSecret& key) {
    Bytes input(keyIDLabel.begin(), keyIDLabel.end());
    input.insert(input.end(), key.raw().begin(), key.raw().end());
    const auto digest = crypto::sha256(input);
    crypto::wipe(input.data(), input.size());
    // The first 8 of the digest's 32 bytes are enough to tell keys apart, and the marker can carry
    // them without the board holding the key.
    return mesh::hexKey(ByteView(digest.data(), 8));
}

std::string AccountNetwork::recordName(ByteView publicKey, const PresenceSecret& key) {
    return key.recordName(std::string(memberKind) + "." + mesh::hexKey(publicKey));
}

Expected<std::pair<std::string, Bytes>, RendezvousError> AccountNetwork::seal(const AccountMember& member,
                                                                              const PresenceSecret& key) {
    auto blob = key.seal(member, memberKind);
    if (!blob) return unexpected(blob.error());
    return std::pair{recordName(member.publicKey, key), std::move(*blob)};
}

std::vector<mesh::MeshPeer> AccountNetwork::members(const std::map<std::string, Bytes>& notes,
                                                    const PresenceSecret& key, ByteView selfKey, coding::Date now) {
    struct Entry {
        AccountMember member;
        mesh::MeshPeer peer;
    };
    std::map<Bytes, Entry> kept;
    for (const auto& [name, bytes] : notes) {
        if (name == markerName) continue;
        auto member = key.open<AccountMember>(bytes, memberKind);
        if (!member) continue;
        // The name is computed again from the public key inside the record, so a sealed record put
        // under another note's name is dropped.
        if (name != recordName(member->publicKey, key)) continue;
        if (std::ranges::equal(member->publicKey, selfKey)) continue;
        if (member->left.value_or(false)) continue;
        // Written as a negated less-than so that a NaN age is dropped too. A record exactly
        // 2,592,000 s old is out, one a second younger is in.
        if (!(now.secondsSinceReference - member->updated.secondsSinceReference < maxAge)) continue;
        auto peer = mesh::MacCard::accepted(member->peer());
        if (!peer) continue;
        auto found = kept.find(member->publicKey);
        if (found != kept.end() && found->second.member.updated.secondsSinceReference >= member->updated.secondsSinceReference)
            continue;
        // Copied out first: the member is moved from in the call below, where the order of
        // evaluating the arguments is not fixed.
        Bytes publicKey = member->publicKey;
        kept.insert_or_assign(std::move(publicKey), Entry{std::move(*member), std::move(*peer)});
    }
    std::vector<Entry> entries;
    for (auto& entry : kept) entries.push_back(std::move(entry.second));
    std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
        return a.member.updated.secondsSinceReference > b.member.updated.secondsSinceReference;
    });
    // Cut while the newest are still in front: of 130 records the two oldest go. After the sort by
    // name the cut would go by alphabet instead.
    if (entries.size() > maxMembers) entries.resize(maxMembers);
    // UTF-8 byte order is the order of the names' Unicode scalar values.
    std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) { return a.peer.name < b.peer.name; });
    std::vector<mesh::MeshPeer> peers;
    for (auto& entry : entries) peers.push_back(std::move(entry.peer));
    return peers;
}

runtime::Task<Expected<AccountNetwork::Outcome, Error>> AccountNetwork::sync(NoteBoard& board, AccountKeyStore& keys,
                                                                              AccountMember me, coding::Date now) {
    auto notes = co_await board.allNotes();
    if (!notes) co_return unexpected(boardError(notes.error()));
    std::optional<Bytes> marker;
    if (auto found = notes->find(std::string(markerName)); found != notes->end()) marker = found->second;
    auto stored = keys.load();

    // The account is already claimed under a key this computer does not have; making another here
    // would split it.
    if (!stored && marker) co_return WaitingForKey{};
    if (stored && marker) {
        // Bytes that are not UTF-8 never equal the hexadecimal identifier, as a repaired text would not.
        if (*marker != textBytes(keyID(*stored))) co_return KeyMismatch{};
        co_return co_await publishWith(board, me, *stored, *notes, now);
    }
    if (stored) {
        auto created = co_await board.create(std::string(markerName), textBytes(keyID(*stored)));
        if (!created) co_return unexpected(boardError(created.error()));
        // The notes showed no marker, yet one was there at the create: another computer claimed
        // the board in between. The next sync finds that marker and compares it with the stored
        // key.
        if (!*created) co_return WaitingForKey{};
        co_return co_await publishWith(board, me, *stored, *notes, now);
    }
    auto fresh = PresenceSecret::random();
    // Claimed before the key is saved, so that of two computers starting together the one that
    // comes second stores no key of its own.
    auto created = co_await board.create(std::string(markerName), textBytes(keyID(fresh)));
    if (!created) co_return unexpected(boardError(created.error()));
    if (!*created) co_return WaitingForKey{};
    // A marker for a key that was never stored would keep all the computers waiting, so it is
    // taken back. The caller gets the store's status, whatever the removal gave.
    if (const auto status = keys.save(fresh); status != 0) {
        std::vector<std::string> marker{std::string(markerName)};
        (void)co_await board.remove(std::move(marker));
        co_return unexpected(Error{RendezvousError::badRecord(), status});
    }
    co_return co_await publishWith(board, me, fresh, *notes, now);
}

runtime::Task<Expected<Done, Error>> AccountNetwork::leave(NoteBoard& board, AccountKeyStore& keys, AccountMember me) {
    auto key = keys.load();
    // Without a key there is no record to seal or name, so the board is not touched and leaving
    // counts as done.
    if (!key) co_return Done{};
    // Sealed under the usual record name, which members() on the other computers then skips. The
    // key and the marker stay where they are.
    me.left = true;
    auto sealed = seal(me, *key);
    if (!sealed) co_return unexpected(boardError(sealed.error()));
    std::map<std::string, Bytes> note;
    note.emplace(sealed->first, std::move(sealed->second));
    auto written = co_await board.write(std::move(note));
    if (!written) co_return unexpected(boardError(written.error()));
    co_return Done{};
}

}  // namespace qm::rendezvous
