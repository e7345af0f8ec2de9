#include "kit/rfb/record_codec.h"

#include "kit/rfb/rfb_auth.h"
#include "kit/rfb/srp.h"
#include "kit/wire/wire_reader.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/digests.h"

namespace qm::rfb {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

RFBError badRecord() { return RFBError::protocolError("Bad record"); }
RFBError badRekey() { return RFBError::protocolError("Bad rekey"); }

std::array<std::uint8_t, 4> sequenceBytes(std::uint32_t s) {
    return {static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16), static_cast<std::uint8_t>(s >> 8),
            static_cast<std::uint8_t>(s)};
}

}  // namespace

Expected<Bytes, RFBError> RecordFormat::seal(ByteView body, std::uint32_t sequence, bool randomFiller) {
    if (body.size() > static_cast<std::size_t>(maxBody)) return unexpected(badRecord());
    const std::size_t filler = (16 - (body.size() + 6) % 16) % 16;
    Bytes plain;
    plain.reserve(2 + body.size() + filler + trailerLength);
    wire::put16(plain, static_cast<std::uint16_t>(body.size()));
    plain.insert(plain.end(), body.begin(), body.end());
    const std::size_t fillerAt = plain.size();
    plain.resize(fillerAt + filler, 0);
    if (randomFiller && filler > 0) crypto::random_bytes(std::span(plain.data() + fillerAt, filler));
    const auto seq = sequenceBytes(sequence);
    const auto trailer = crypto::sha1({seq, plain});
    plain.insert(plain.end(), trailer.begin(), trailer.end());
    return plain;
}

Expected<Bytes, RFBError> RecordFormat::open(ByteView plaintext, std::uint32_t sequence) {
    if (plaintext.size() <= static_cast<std::size_t>(trailerLength) + 1) return unexpected(badRecord());
    const ByteView content = plaintext.first(plaintext.size() - trailerLength);
    const ByteView trailer = plaintext.last(trailerLength);
    const auto seq = sequenceBytes(sequence);
    const auto digest = crypto::sha1({seq, content});
    if (!SRPMath::constantTimeEqual(digest, trailer)) {
        return unexpected(RFBError::protocolError("Record integrity check failed"));
    }
    const std::size_t length = static_cast<std::size_t>(content[0]) << 8 | content[1];
    if (content.size() < length + 2) return unexpected(badRecord());
    return Bytes(content.begin() + 2, content.begin() + 2 + static_cast<std::ptrdiff_t>(length));
}

Expected<CBCStream, RFBError> CBCStream::make(bool encrypt, ByteView key, ByteView iv) {
    if (key.size() != 16 || iv.size() != 16) return unexpected(RFBError::protocolError("Bad AES key"));
    auto cipher = crypto::AesCbc::create(encrypt, key, iv);
    if (!cipher) return unexpected(RFBError::protocolError("AES setup failed"));
    return CBCStream(std::move(*cipher));
}

Expected<Bytes, RFBError> CBCStream::process(ByteView input) {
    if (input.size() % 16 != 0) return unexpected(badRecord());
    Bytes out(input.size());
    if (!cipher_.update(input, out.data())) return unexpected(RFBError::protocolError("AES failed"));
    return out;
}

Expected<Bytes, RFBError> Rekey::wrap(const Rekey& rekey, ByteView wrapKey) {
    Bytes out;
    wire::put32(out, rekey.generation);
    for (const Bytes* part : {&rekey.key, &rekey.iv}) {
        auto sealed = RFBAuth::aesECB(*part, wrapKey, true);
        if (!sealed) return unexpected(sealed.error());
        out.insert(out.end(), sealed->begin(), sealed->end());
    }
    return out;
}

Expected<Rekey, RFBError> Rekey::unwrap(ByteView message, ByteView wrapKey) {
    if (message.size() != 36 || wrapKey.size() != 16) return unexpected(badRekey());
    wire::WireReader reader(message);
    Rekey rekey;
    rekey.generation = *reader.u32();
    for (Bytes* part : {&rekey.key, &rekey.iv}) {
        auto opened = RFBAuth::aesECB(*reader.bytes(16), wrapKey, false);
        if (!opened || opened->size() != 16) return unexpected(badRekey());
        *part = std::move(*opened);
    }
    return rekey;
}

Bytes Rekey::srpWrapKey(ByteView sessionKey) {
    const auto digest = crypto::sha256(sessionKey);
    return Bytes(digest.begin(), digest.begin() + 16);
}

Expected<RecordTap, RFBError> RecordTap::make(ByteView key, ByteView iv) {
    auto cbc = CBCStream::make(false, key, iv);
    if (!cbc) return unexpected(cbc.error());
    return RecordTap(std::move(*cbc), Bytes(key.begin(), key.end()));
}

Expected<Done, RFBError> RecordTap::rekey(ByteView key, ByteView iv) {
    auto cbc = CBCStream::make(false, key, iv);
    if (!cbc) return unexpected(cbc.error());
    cbc_ = std::move(*cbc);
    key_.assign(key.begin(), key.end());
    return Done{};
}

Expected<Bytes, RFBError> RecordTap::open(ByteView ciphertext) {
    auto plain = cbc_.process(ciphertext);
    if (!plain) return unexpected(plain.error());
    auto body = RecordFormat::open(*plain, sequence_);
    if (body) ++sequence_;
    return body;
}

}  // namespace qm::rfb
