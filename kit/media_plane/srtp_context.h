// SRTP and SRTCP (RFC 3711; RFC 6188 for 192- and 256-bit keys): AES counter mode, HMAC-SHA1
// with 80-bit tags, session keys derived once (key derivation rate 0), no MKI, 64-packet replay
// windows per SSRC for SRTP and for SRTCP. A context either sends or receives on each SSRC.
//
// Any thread may call any operation. One mutex guards the per-SSRC maps; it is held only while
// they are read or written, never during cipher or MAC work, and no operation calls out.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/media_plane/replay_window.h"
#include "kit/coding/rfb_error.h"

namespace qm::crypto {
class AesCtr;
class HmacSha1;
}  // namespace qm::crypto

namespace qm::mediaplane {

struct SRTPKeyBlob;

struct SRTPError {
    enum class Kind {
        tooShort,
        authFailed,
        replayed,   // also: protect asked to reuse an index (the same SEQ again)
        badKey,
        exhausted,  // protectRTCP: the 31-bit SRTCP index space of the SSRC is used up
        header,     // the RTP header is malformed; `header` holds the reader's error
    };
    Kind kind = Kind::tooShort;
    rfb::RFBError headerError;

    SRTPError(Kind k) : kind(k) {}
    SRTPError(rfb::RFBError e) : kind(Kind::header), headerError(std::move(e)) {}
    friend bool operator==(const SRTPError& a, Kind k) { return a.kind == k; }
};

class SRTPContext {
public:
    using Bytes = std::vector<std::uint8_t>;
    using ByteView = std::span<const std::uint8_t>;

    static constexpr std::size_t tagLength = 10;

    // Fails with badKey for a master key other than 16, 24 or 32 bytes or a salt other than 14.
    static Expected<std::unique_ptr<SRTPContext>, SRTPError> create(ByteView masterKey, ByteView masterSalt);
    static Expected<std::unique_ptr<SRTPContext>, SRTPError> create(const SRTPKeyBlob& blob);
    ~SRTPContext();
    SRTPContext(const SRTPContext&) = delete;
    SRTPContext& operator=(const SRTPContext&) = delete;

    Expected<Bytes, SRTPError> protect(ByteView rtp);
    // The RTP packet back (header and decrypted payload, padding still in place).
    Expected<Bytes, SRTPError> unprotect(ByteView srtp);
    Expected<Bytes, SRTPError> protectRTCP(ByteView rtcp);
    Expected<Bytes, SRTPError> unprotectRTCP(ByteView srtcp);

    // Moves the SRTCP send index of an SSRC, so tests can reach the end of the index space.
    void setNextRTCPIndexForTesting(std::uint32_t ssrc, std::uint64_t index);

    // One session key: the key stream under the master key from the salt with the label XORed
    // into byte 7. The salt must be 14 bytes.
    static Expected<Bytes, SRTPError> deriveKey(ByteView masterKey, ByteView masterSalt, std::uint8_t label,
                                                std::size_t length);
    // `length` bytes of AES-CM key stream from a 16-byte initial counter block.
    static Expected<Bytes, SRTPError> keystream(ByteView key, std::span<const std::uint8_t, 16> iv, std::size_t length);

private:
    struct Keys {
        std::unique_ptr<crypto::AesCtr> cipher;
        std::unique_ptr<crypto::HmacSha1> auth;
        std::array<std::uint8_t, 14> salt{};
    };
    struct StreamState {
        std::uint32_t roc = 0;
        std::uint16_t highestSeq = 0;
        ReplayWindow replay;
    };

    SRTPContext() = default;
    static std::array<std::uint8_t, 16> counterIV(const std::array<std::uint8_t, 14>& salt, std::uint32_t ssrc,
                                                  std::uint64_t index);
    static bool authTag(const Keys& keys, ByteView a, ByteView b, std::uint8_t* tag);

    Keys rtp_;
    Keys rtcp_;
    std::mutex lock_;
    std::map<std::uint32_t, StreamState> streams_;
    std::map<std::uint32_t, std::uint64_t> rtcpSendIndex_;  // next index; 2^31 once used up
    std::map<std::uint32_t, ReplayWindow> rtcpReplay_;
};

struct RTPPacket;

// The RTP packet inside an SRTP datagram, or nothing when it fails SRTP or does not parse: what
// both receivers count as refused.
std::optional<RTPPacket> openRTP(SRTPContext& srtp, std::span<const std::uint8_t> datagram);

}  // namespace qm::mediaplane
