/*
 * Writes and reads message 0x1C and handles the SRTP keys inside it. encoded() and decode() follow
 * the same field order, with all offer lengths ahead of the streams, so a change to one needs the
 * same change in the other. replaying() copies the record, draws a new identifier and keys, and
 * sends each offer through MediaOfferBlob::rewrite(). Temporary buffers that held key bytes in
 * encoding and decoding are wiped once copied.
 */
#include "kit/media_plane/media_stream_options.h"

#include <string>

#include "kit/media_plane/media_offer.h"
#include "kit/wire/wire_reader.h"
#include "platform/bytes/byte_order.h"
#include "platform/crypto/crypto.h"

namespace qm::mediaplane {

using rfb::RFBError;
using Bytes = std::vector<std::uint8_t>;

// A default or moved-from blob arrives here with empty vectors, so the wipes then run with length
// zero.
SRTPKeyBlob::~SRTPKeyBlob() {
    crypto::wipe(masterKey.data(), masterKey.size());
    crypto::wipe(masterSalt.data(), masterSalt.size());
}

Expected<SRTPKeyBlob, RFBError> SRTPKeyBlob::make(std::span<const std::uint8_t> data) {
    if (data.size() != 46) return unexpected(RFBError::protocolError("SRTP key blob length " + std::to_string(data.size())));
    SRTPKeyBlob blob;
    // The first 32 bytes are the key and the remaining 14 the salt, the order in which data()
    // joins them again.
    blob.masterKey.assign(data.begin(), data.begin() + 32);
    blob.masterSalt.assign(data.begin() + 32, data.end());
    return blob;
}

SRTPKeyBlob SRTPKeyBlob::random() {
    SRTPKeyBlob blob;
    // The sizes must be set first, because the random source fills the length the vectors already
    // have.
    blob.masterKey.resize(32);
    blob.masterSalt.resize(14);
    crypto::random_bytes(blob.masterKey);
    crypto::random_bytes(blob.masterSalt);
    return blob;
}

Bytes SRTPKeyBlob::data() const {
    Bytes out(masterKey);
    out.insert(out.end(), masterSalt.begin(), masterSalt.end());
    return out;
}

Expected<Bytes, RFBError> MediaStreamOptions::encoded() const {
    // One list in wire order serves both the length check and the writing, so the two cover the
    // same streams.
    std::vector<const Stream*> streams{&audio, &video1};
    if (video2) streams.push_back(&*video2);
    // The lengths are cast to 16 bits below, so a longer offer must be refused first or its length
    // would wrap.
    for (const Stream* s : streams)
        if (s->offer.size() > 0xFFFF) return unexpected(RFBError::protocolError("Media offer too long"));
    Bytes body;
    bytes::append16(body, version);
    if (flagsByteOrder == FlagsByteOrder::bigEndian) {
        bytes::append32(body, flags);
    } else {
        // Lowest byte first: flags of 7 become 07 00 00 00 here and 00 00 00 07 in the other
        // order.
        for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(flags >> (8 * i)));
    }
    bytes::append16(body, static_cast<std::uint16_t>(audio.offer.size()));
    bytes::append16(body, static_cast<std::uint16_t>(video1.offer.size()));
    // A zero length tells decode() that there is no second video stream.
    bytes::append16(body, static_cast<std::uint16_t>(video2 ? video2->offer.size() : 0));
    bytes::append32(body, reserved);
    body.insert(body.end(), sessionID.bytes.begin(), sessionID.bytes.end());
    for (const Stream* s : streams) {
        // No length is written for the keys and decode() takes 46 bytes for each, so both must be
        // filled before encoding.
        for (const SRTPKeyBlob* k : {&s->key1, &s->key2}) {
            body.insert(body.end(), k->masterKey.begin(), k->masterKey.end());
            body.insert(body.end(), k->masterSalt.begin(), k->masterSalt.end());
        }
        body.insert(body.end(), s->offer.begin(), s->offer.end());
    }
    // Offers that pass the check above can still be too long together. The fixed fields take 32
    // bytes and each stream adds 92 for its keys, so two offers of 40,000 bytes make a body of
    // 80,216.
    if (body.size() > 0xFFFF) {
        // The body already holds key bytes, so it is wiped on this path as well.
        crypto::wipe(body.data(), body.size());
        return unexpected(RFBError::protocolError("0x1c body too long"));
    }
    Bytes out{messageType, 0x00};
    // The length counts the body alone, without the four bytes of type, padding and length.
    bytes::append16(out, static_cast<std::uint16_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    crypto::wipe(body.data(), body.size());
    return out;
}

namespace {

// Returns the value, or a default one while recording the error. Only the first error is kept, so
// several reads can share one check, but no value may be relied on until `failure` has been
// tested.
template <class T>
T take(Expected<T, RFBError>&& r, std::optional<RFBError>& failure) {
    if (!r) {
        if (!failure) failure = r.error();
        return T{};
    }
    return std::move(*r);
}

}  // namespace

Expected<MediaStreamOptions, RFBError> MediaStreamOptions::decode(std::span<const std::uint8_t> message,
                                                                  FlagsByteOrder order) {
    wire::WireReader r(message);
    auto type = r.u8();
    if (!type) return unexpected(type.error());
    if (*type != messageType) return unexpected(RFBError::protocolError("Not 0x1c"));
    if (auto pad = r.u8(); !pad) return unexpected(pad.error());
    auto length = r.u16();
    if (!length) return unexpected(length.error());
    // The 4 is the header already read. A message longer than its length field is accepted.
    if (message.size() < std::size_t{*length} + 4) return unexpected(RFBError::protocolError("0x1c size"));

    std::optional<RFBError> failure;
    MediaStreamOptions o;
    o.version = take(r.u16(), failure);
    if (failure) return unexpected(*failure);
    const Bytes flagBytes = take(r.bytes(4), failure);
    // This check must come before the loop: a failed read gives an empty vector, and indexing it
    // would be out of range.
    if (failure) return unexpected(*failure);
    o.flags = 0;
    for (int i = 0; i < 4; ++i) {
        // The bytes 07 00 00 00 give 7 in little-endian order and 0x07000000 in big-endian order.
        const int shift = order == FlagsByteOrder::bigEndian ? 24 - 8 * i : 8 * i;
        o.flags |= std::uint32_t{flagBytes[static_cast<std::size_t>(i)]} << shift;
    }
    o.flagsByteOrder = order;
    const std::uint16_t a = take(r.u16(), failure);
    const std::uint16_t v1 = take(r.u16(), failure);
    const std::uint16_t v2 = take(r.u16(), failure);
    o.reserved = take(r.u32(), failure);
    const Bytes id = take(r.bytes(16), failure);
    if (failure) return unexpected(*failure);
    std::copy(id.begin(), id.end(), o.sessionID.bytes.begin());

    // Returns nothing only after setting `failure`, which is why the callers can dereference it
    // without a test. Calls must follow the wire order, since each one continues where the last
    // stopped.
    auto readStream = [&](std::uint16_t offerLength) -> std::optional<Stream> {
        Stream s;
        for (SRTPKeyBlob* k : {&s.key1, &s.key2}) {
            Bytes raw = take(r.bytes(46), failure);
            if (failure) return std::nullopt;
            auto blob = SRTPKeyBlob::make(raw);
            // Wiped before the result is examined, so the raw key bytes go on both paths.
            crypto::wipe(raw.data(), raw.size());
            if (!blob) {
                failure = blob.error();
                return std::nullopt;
            }
            *k = std::move(*blob);
        }
        s.offer = take(r.bytes(offerLength), failure);
        if (failure) return std::nullopt;
        return s;
    };
    auto audio = readStream(a);
    if (!audio) return unexpected(*failure);
    o.audio = std::move(*audio);
    auto video = readStream(v1);
    if (!video) return unexpected(*failure);
    o.video1 = std::move(*video);
    if (v2 != 0) {
        auto second = readStream(v2);
        if (!second) return unexpected(*failure);
        o.video2 = std::move(*second);
    }
    return o;
}

// Version, flags, byte order and reserved value carry over from this record. All changes are made
// on the copy, so a failure leaves the original as it was.
Expected<MediaStreamOptions, RFBError> MediaStreamOptions::replaying(const std::function<std::uint32_t()>& nextSSRC) const {
    MediaStreamOptions copy = *this;
    // Must be set before renew() runs, because each offer is rewritten with this identifier.
    copy.sessionID = coding::Uuid::random();
    auto renew = [&](Stream& s) -> std::optional<RFBError> {
        s.key1 = SRTPKeyBlob::random();
        s.key2 = SRTPKeyBlob::random();
        // Drawn once for each stream and before the rewrite, so a rewrite that fails has still
        // used up a number.
        const std::uint32_t ssrc = nextSSRC();
        auto offer = MediaOfferBlob::rewrite(s.offer, copy.sessionID, ssrc);
        if (!offer) return offer.error();
        s.offer = std::move(*offer);
        return std::nullopt;
    };
    if (auto e = renew(copy.audio)) return unexpected(*e);
    if (auto e = renew(copy.video1)) return unexpected(*e);
    if (copy.video2)
        if (auto e = renew(*copy.video2)) return unexpected(*e);
    return copy;
}

}  // namespace qm::mediaplane
