/*
 * Encrypts and authenticates outgoing RTP and RTCP, and checks and decrypts incoming packets, with
 * separate session keys for the two kinds derived at creation. Each packet gets an index, which
 * picks its key stream and is tested against the SSRC's replay window. For RTP the index is a
 * rollover counter (ROC) above the 16-bit sequence number, and the receiver has to estimate the
 * ROC; for RTCP it travels in the packet. The receive paths change the stream state only after the
 * tag has matched.
 */
#include "kit/media_plane/srtp_context.h"

#include <cstring>

#include "kit/media_plane/media_stream_options.h"
#include "kit/media_plane/rtp_packet.h"
#include "platform/bytes/byte_order.h"
#include "platform/crypto/aes_ctr.h"
#include "platform/crypto/crypto.h"

namespace qm::mediaplane {

using Kind = SRTPError::Kind;

// Defined here because the header only forward-declares the cipher and MAC classes, and unique_ptr
// needs them complete to delete them.
SRTPContext::~SRTPContext() = default;

Expected<SRTPContext::Bytes, SRTPError> SRTPContext::keystream(ByteView key, std::span<const std::uint8_t, 16> iv,
                                                               std::size_t length) {
    auto cipher = crypto::AesCtr::create(key);
    if (!cipher) return unexpected(SRTPError(Kind::badKey));
    Bytes out(length);
    if (!cipher->keystream(iv, out)) return unexpected(SRTPError(Kind::badKey));
    return out;
}

Expected<SRTPContext::Bytes, SRTPError> SRTPContext::deriveKey(ByteView masterKey, ByteView masterSalt,
                                                               std::uint8_t label, std::size_t length) {
    if (masterSalt.size() != 14) return unexpected(SRTPError(Kind::badKey));
    std::array<std::uint8_t, 16> iv{};
    std::memcpy(iv.data(), masterSalt.data(), 14);
    // The last two bytes of the block stay zero, as they are the counter AES advances for each 16
    // bytes of output.
    iv[7] ^= label;
    return keystream(masterKey, iv, length);
}

Expected<std::unique_ptr<SRTPContext>, SRTPError> SRTPContext::create(const SRTPKeyBlob& blob) {
    return create(blob.masterKey, blob.masterSalt);
}

Expected<std::unique_ptr<SRTPContext>, SRTPError> SRTPContext::create(ByteView masterKey, ByteView masterSalt) {
    if ((masterKey.size() != 16 && masterKey.size() != 24 && masterKey.size() != 32) || masterSalt.size() != 14)
        return unexpected(SRTPError(Kind::badKey));
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<SRTPContext> context(new SRTPContext());
    // Each set uses three consecutive labels for cipher key, authentication key and salt: 0 to 2
    // for RTP, 3 to 5 for RTCP. Distinct labels are what make the six results differ under one
    // master key.
    auto fill = [&](Keys& keys, std::uint8_t base) -> bool {
        auto cipher = deriveKey(masterKey, masterSalt, base, masterKey.size());
        auto auth = deriveKey(masterKey, masterSalt, base + 1, 20);
        auto salt = deriveKey(masterKey, masterSalt, base + 2, 14);
        if (!cipher || !auth || !salt) return false;
        keys.cipher = crypto::AesCtr::create(*cipher);
        keys.auth = crypto::HmacSha1::create(*auth);
        std::memcpy(keys.salt.data(), salt->data(), 14);
        // The derived bytes are wiped once the cipher, MAC and salt have been set up from them.
        crypto::wipe(cipher->data(), cipher->size());
        crypto::wipe(auth->data(), auth->size());
        crypto::wipe(salt->data(), salt->size());
        return keys.cipher && keys.auth;
    };
    if (!fill(context->rtp_, 0) || !fill(context->rtcp_, 3)) return unexpected(SRTPError(Kind::badKey));
    return context;
}

// XORs the SSRC into bytes 4 to 7 and the 48-bit index into bytes 8 to 13, leaving bytes 14 and 15
// as the block counter. ROC 1 with sequence 2 puts 00 00 00 01 00 02 into the index bytes. One
// SSRC and index under the same keys always give the same block, which is why an index must not be
// sent twice.
std::array<std::uint8_t, 16> SRTPContext::counterIV(const std::array<std::uint8_t, 14>& salt, std::uint32_t ssrc,
                                                    std::uint64_t index) {
    std::array<std::uint8_t, 16> iv{};
    std::memcpy(iv.data(), salt.data(), 14);
    for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<std::uint8_t>(index >> (40 - 8 * i));
    return iv;
}

// Computes HMAC-SHA1 over `a` followed by `b` and keeps the first 10 of its 20 bytes; `tag` must
// have room for them. RTP passes the ROC as `b`; RTCP passes nothing, since its index is already
// inside `a`.
bool SRTPContext::authTag(const Keys& keys, ByteView a, ByteView b, std::uint8_t* tag) {
    std::array<std::uint8_t, 20> mac{};
    if (!keys.auth->mac({a, b}, mac)) return false;
    std::memcpy(tag, mac.data(), tagLength);
    return true;
}

Expected<SRTPContext::Bytes, SRTPError> SRTPContext::protect(ByteView rtp) {
    auto header = RTPPacket::headerLength(rtp);
    if (!header) return unexpected(SRTPError(header.error()));
    const std::uint16_t seq = bytes::be16(rtp.data() + 2);
    const std::uint32_t ssrc = bytes::be32(rtp.data() + 8);
    std::uint32_t roc = 0;
    {
        std::lock_guard guard(lock_);
        auto [it, fresh] = streams_.try_emplace(ssrc);
        StreamState& s = it->second;
        if (fresh) {
            s.highestSeq = seq;
            s.replay.advance(seq);
        } else {
            // A large drop means the sequence number wrapped: 0 after 65535 raises the ROC, while
            // 65000 after 65535 is an older packet under the same one.
            const bool wrapped = s.highestSeq > seq && s.highestSeq - seq >= 0x8001;
            roc = wrapped ? s.roc + 1 : s.roc;
            const std::uint64_t index = (std::uint64_t{roc} << 16) | seq;
            const std::uint64_t current = (std::uint64_t{s.roc} << 16) | s.highestSeq;
            // Sending one index twice would reuse its key stream: refuse it, as a receiver would.
            if (!s.replay.accepts(index, current)) return unexpected(SRTPError(Kind::replayed));
            // The index is taken under the lock before any cipher work, so two threads cannot get
            // the same one, and a later failure does not give it back.
            s.replay.advance(index);
            if (seq > s.highestSeq || wrapped) s.highestSeq = seq;
            s.roc = roc;
        }
    }
    const std::uint64_t index = (std::uint64_t{roc} << 16) | seq;
    Bytes out(rtp.size() + tagLength);
    std::memcpy(out.data(), rtp.data(), *header);
    auto iv = counterIV(rtp_.salt, ssrc, index);
    if (!rtp_.cipher->apply(iv, rtp.subspan(*header), std::span(out).subspan(*header, rtp.size() - *header)))
        return unexpected(SRTPError(Kind::badKey));
    // The ROC is covered by the tag but not sent; a receiver that estimates another value sees the
    // tag fail.
    std::uint8_t rocBytes[4];
    bytes::put32(rocBytes, roc);
    if (!authTag(rtp_, ByteView(out.data(), rtp.size()), ByteView(rocBytes, 4), out.data() + rtp.size()))
        return unexpected(SRTPError(Kind::badKey));
    return out;
}

Expected<SRTPContext::Bytes, SRTPError> SRTPContext::unprotect(ByteView srtp) {
    if (srtp.size() < 12 + tagLength) return unexpected(SRTPError(Kind::tooShort));
    const ByteView a = srtp.first(srtp.size() - tagLength);
    auto header = RTPPacket::headerLength(a);
    if (!header) return unexpected(SRTPError(header.error()));
    const std::uint16_t seq = bytes::be16(a.data() + 2);
    const std::uint32_t ssrc = bytes::be32(a.data() + 8);

    std::uint32_t roc = 0;
    // For an SSRC not seen before, this makes the estimate below come out as ROC 0.
    std::uint16_t sl = seq;
    // A copy of the window lets the pre-check and the MAC run without the lock.
    std::optional<ReplayWindow> window;
    {
        std::lock_guard guard(lock_);
        if (auto it = streams_.find(ssrc); it != streams_.end()) {
            roc = it->second.roc;
            sl = it->second.highestSeq;
            window = it->second.replay;
        }
    }
    // Picks the ROC that puts the packet nearest the highest one seen. With highest 65530,
    // sequence 3 belongs to the next ROC; with highest 3, sequence 65530 belongs to the previous
    // one.
    std::uint32_t v = roc;
    if (sl < 0x8000) {
        if (seq > sl && seq - sl > 0x8000) v = roc - 1;
    } else if (sl - 0x8000 > seq) {
        v = roc + 1;
    }
    const std::uint64_t index = (std::uint64_t{v} << 16) | seq;
    if (window && window->highest) {
        const std::uint64_t current = (std::uint64_t{roc} << 16) | sl;
        // Turns away known repeats before the cost of a MAC.
        if (!window->accepts(index, current)) return unexpected(SRTPError(Kind::replayed));
    }

    std::uint8_t expected[tagLength];
    std::uint8_t rocBytes[4];
    bytes::put32(rocBytes, v);
    if (!authTag(rtp_, a, ByteView(rocBytes, 4), expected)) return unexpected(SRTPError(Kind::badKey));
    // Constant time, so the duration does not show how many bytes of the tag matched.
    if (!crypto::equal_constant_time(ByteView(expected, tagLength), srtp.last(tagLength)))
        return unexpected(SRTPError(Kind::authFailed));

    {
        std::lock_guard guard(lock_);
        auto [it, fresh] = streams_.try_emplace(ssrc);
        StreamState& s = it->second;
        const std::uint64_t current = (std::uint64_t{s.roc} << 16) | s.highestSeq;
        // A late packet only sets its bit. Moving roc or highestSeq back for it would spoil the
        // ROC estimate for the packets that follow.
        if (!fresh && s.replay.highest && index <= current) {
            // Tested again: another thread may have accepted the same packet since the pre-check.
            if (!s.replay.accepts(index, current)) return unexpected(SRTPError(Kind::replayed));
            s.replay.advance(index);
        } else {
            s.replay.advance(index);
            s.roc = v;
            s.highestSeq = seq;
        }
    }

    Bytes out(a.size());
    std::memcpy(out.data(), a.data(), *header);
    auto iv = counterIV(rtp_.salt, ssrc, index);
    if (!rtp_.cipher->apply(iv, a.subspan(*header), std::span(out).subspan(*header)))
        return unexpected(SRTPError(Kind::badKey));
    return out;
}

Expected<SRTPContext::Bytes, SRTPError> SRTPContext::protectRTCP(ByteView rtcp) {
    // The first 8 bytes, header and sender SSRC, stay in the clear because the receiver needs the
    // SSRC to build the counter block.
    if (rtcp.size() < 8) return unexpected(SRTPError(Kind::tooShort));
    const std::uint32_t ssrc = bytes::be32(rtcp.data() + 4);
    std::uint64_t index = 0;
    {
        std::lock_guard guard(lock_);
        std::uint64_t& next = rtcpSendIndex_[ssrc];
        // Wrapping to 0 would reuse the key stream of index 0 under the same keys.
        if (next > 0x7FFFFFFF) return unexpected(SRTPError(Kind::exhausted));
        // A new SSRC starts at 0, since the map creates its entry zeroed.
        index = next++;
    }
    Bytes out(rtcp.size() + 4 + tagLength);
    std::memcpy(out.data(), rtcp.data(), 8);
    auto iv = counterIV(rtcp_.salt, ssrc, index);
    if (!rtcp_.cipher->apply(iv, rtcp.subspan(8), std::span(out).subspan(8, rtcp.size() - 8)))
        return unexpected(SRTPError(Kind::badKey));
    // The top bit marks the packet as encrypted and the other 31 carry the index, so index 5 is
    // written as 0x80000005. The word is written before the tag is computed because the tag covers
    // it.
    bytes::put32(out.data() + rtcp.size(), 0x80000000u | static_cast<std::uint32_t>(index));
    if (!authTag(rtcp_, ByteView(out.data(), rtcp.size() + 4), {}, out.data() + rtcp.size() + 4))
        return unexpected(SRTPError(Kind::badKey));
    return out;
}

void SRTPContext::setNextRTCPIndexForTesting(std::uint32_t ssrc, std::uint64_t index) {
    std::lock_guard guard(lock_);
    rtcpSendIndex_[ssrc] = index;
}

Expected<SRTPContext::Bytes, SRTPError> SRTPContext::unprotectRTCP(ByteView srtcp) {
    if (srtcp.size() < 8 + 4 + tagLength) return unexpected(SRTPError(Kind::tooShort));
    const ByteView a = srtcp.first(srtcp.size() - tagLength);
    std::uint8_t expected[tagLength];
    // Checked before the replay map is touched, so a packet with a wrong tag neither adds an entry
    // nor moves a window.
    if (!authTag(rtcp_, a, {}, expected)) return unexpected(SRTPError(Kind::badKey));
    if (!crypto::equal_constant_time(ByteView(expected, tagLength), srtcp.last(tagLength)))
        return unexpected(SRTPError(Kind::authFailed));
    const std::uint32_t word = bytes::be32(a.data() + a.size() - 4);
    const bool encrypted = (word & 0x80000000u) != 0;
    const std::uint64_t index = word & 0x7FFFFFFFu;
    const std::uint32_t ssrc = bytes::be32(a.data() + 4);
    {
        std::lock_guard guard(lock_);
        ReplayWindow& w = rtcpReplay_[ssrc];
        if (!w.accepts(index)) return unexpected(SRTPError(Kind::replayed));
        w.advance(index);
    }
    const ByteView body = a.first(a.size() - 4);
    Bytes out(body.begin(), body.end());
    // A packet may be authenticated without being encrypted; its body is then returned as
    // received, without the index word.
    if (encrypted) {
        auto iv = counterIV(rtcp_.salt, ssrc, index);
        if (!rtcp_.cipher->apply(iv, body.subspan(8), std::span(out).subspan(8))) return unexpected(SRTPError(Kind::badKey));
    }
    return out;
}

std::optional<RTPPacket> openRTP(SRTPContext& srtp, std::span<const std::uint8_t> datagram) {
    auto plain = srtp.unprotect(datagram);
    if (!plain) return std::nullopt;
    // unprotect() leaves padding in place, and this step strips it. The reason for a refusal is
    // not passed on.
    auto packet = RTPPacket::parse(*plain);
    if (!packet) return std::nullopt;
    return std::move(*packet);
}

}  // namespace qm::mediaplane
