/*
 * Holds a pairing's 32-byte secret and puts it to work as a key: it names records, seals and opens
 * their JSON, and is itself stored as JSON. The raw bytes enter through a length check or the
 * random generator, and are wiped when an object is overwritten or destroyed. Separate helpers on
 * presence notes order a computer's endpoints and judge from a note whether it is on.
 */
#include "kit/rendezvous/rendezvous.h"

#include <algorithm>

#include "kit/coding/wipe.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/digests.h"

namespace qm::rendezvous {
namespace {

ByteView asBytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

}  // namespace

Expected<PresenceSecret, RendezvousError> PresenceSecret::make(ByteView raw) {
    if (raw.size() != size) return unexpected(RendezvousError::badSecret());
    return PresenceSecret(Bytes(raw.begin(), raw.end()));
}

PresenceSecret PresenceSecret::random() {
    Bytes raw(size);
    crypto::random_bytes(raw);
    return PresenceSecret(std::move(raw));
}

PresenceSecret::PresenceSecret(const PresenceSecret& other) : raw_(other.raw_) {}
PresenceSecret::PresenceSecret(PresenceSecret&& other) noexcept : raw_(std::move(other.raw_)) {}
PresenceSecret& PresenceSecret::operator=(const PresenceSecret& other) {
    // Without this test, self-assignment would wipe the very bytes about to be copied. The wipe
    // comes first because the assignment may release the old buffer with the key still in it.
    if (this != &other) {
        coding::wipeSecret(raw_);
        raw_ = other.raw_;
    }
    return *this;
}
PresenceSecret& PresenceSecret::operator=(PresenceSecret&& other) noexcept {
    if (this != &other) {
        coding::wipeSecret(raw_);
        raw_ = std::move(other.raw_);
    }
    return *this;
}
PresenceSecret::~PresenceSecret() { coding::wipeSecret(raw_); }

bool operator==(const PresenceSecret& a, const PresenceSecret& b) {
    return crypto::equal_constant_time(a.raw_, b.raw_);
}

// An HMAC-SHA256 keyed with the secret, cut to its first 20 bytes, gives 40 hex digits. The same
// secret and text always give the same name, so both holders find a record without exchanging
// names.
std::string PresenceSecret::recordName(std::string_view text) const {
    Bytes input(recordNamePrefix.begin(), recordNamePrefix.end());
    input.insert(input.end(), text.begin(), text.end());
    const auto mac = crypto::hmac_sha256(raw_, input);
    return crypto::hex_lower(std::span(mac).first(20));
}

Expected<Bytes, RendezvousError> PresenceSecret::sealJSON(ByteView json, std::string_view kind) const {
    std::uint8_t nonce[crypto::aes_gcm_nonce_size];
    crypto::random_bytes(nonce);
    // The kind is authenticated but not encrypted, so openJSON must be given the same kind or it
    // fails with an authentication error.
    auto sealed = crypto::aes256_gcm_seal(raw_, nonce, json, asBytes(kind));
    if (!sealed) return unexpected(RendezvousError::badRecord());
    return std::move(*sealed);
}

Expected<Bytes, OpenError> PresenceSecret::openJSON(ByteView sealed, std::string_view kind) const {
    if (sealed.size() < crypto::aes_gcm_nonce_size + crypto::aes_gcm_tag_size)
        return unexpected(OpenError{OpenError::Kind::tooShort, std::nullopt});
    auto json = crypto::aes256_gcm_open(raw_, sealed, asBytes(kind));
    if (!json) return unexpected(OpenError{OpenError::Kind::authentication, std::nullopt});
    return std::move(*json);
}

Expected<PresenceSecret, RendezvousError> PresenceSecret::fromJSON(ByteView json) {
    coding::ReadSession session(json);
    coding::Reader root = session.root();
    Bytes raw;
    if (root.expectObject()) raw = root.get<Bytes>("raw");
    if (session.failed()) return unexpected(RendezvousError::badRecord());
    auto secret = make(raw);
    coding::wipeSecret(raw);
    return secret;
}

std::string PresenceSecret::toJSON() const {
    auto json = coding::encode(*this);
    return json ? std::string(json->begin(), json->end()) : std::string();
}

std::vector<reach::ReachableEndpoint> Presence::connectionCandidates() const {
    auto ordered = endpoints;
    // Stable, so endpoints of the same kind keep the order the note lists them in.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.kind < b.kind; });
    return ordered;
}

bool Presence::saysMacIsOn(const std::vector<reach::NetworkInfo::IPv4Network>& networks, coding::Date now) const {
    if (asleep) return false;
    // A note aged 1199 seconds still counts; at 1200 it no longer does.
    if (now.secondsSinceReference - updated.secondsSinceReference >= 1200) return false;
    for (const auto& endpoint : endpoints) {
        if (endpoint.kind != reach::ReachableEndpoint::Kind::lan) continue;
        for (const auto& network : networks)
            if (reach::NetworkInfo::isOnNetwork(endpoint.host, network.address, network.prefix)) return true;
    }
    return false;
}

Presence Presence::removedNote(coding::Date now) {
    Presence note;
    note.updated = now;
    note.removed = true;
    return note;
}

}  // namespace qm::rendezvous

namespace qm::coding {

void Coding<rendezvous::PresenceSecret>::write(Writer& w, const rendezvous::PresenceSecret& v) {
    w.member("raw").bytes(v.raw());
}

rendezvous::PresenceSecret Coding<rendezvous::PresenceSecret>::read(Reader& r) {
    // A value has to be returned even on failure, so a random secret stands in; callers must check
    // the reader's failure state before using it.
    if (!r.expectObject()) return rendezvous::PresenceSecret::random();
    Reader raw = r.member("raw");
    Bytes bytes = raw.bytes();
    if (r.failed()) return rendezvous::PresenceSecret::random();
    if (bytes.size() != rendezvous::PresenceSecret::size) {
        wipeSecret(bytes);
        raw.fail(ErrorKind::dataCorrupted, "a presence secret holds 32 bytes");
        return rendezvous::PresenceSecret::random();
    }
    auto secret = rendezvous::PresenceSecret::make(bytes);
    wipeSecret(bytes);
    // Dereferenced unchecked because make refuses only a wrong length, which was ruled out above.
    return std::move(*secret);
}

}  // namespace qm::coding
