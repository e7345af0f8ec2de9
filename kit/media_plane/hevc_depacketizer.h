// HEVC over RTP (RFC 7798) into access units: one unit per stream and RTP timestamp, with the
// decoding order number fields placed as `HEVCDONLMode` says; losses per stream are counted and
// reported. The tile orderer collects the strips of one picture (consecutive SSRCs) and hands
// them out ordered by strip once the next picture begins. Both are used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "kit/media/video_packet.h"
#include "kit/media_plane/rtp_packet.h"

namespace qm::mediaplane {

// Where DONL (16 bits) and DOND (8 bits) stand in a payload: nowhere, as RFC 7798 places them
// (DONL on start fragments and single units, DOND before later aggregated units), or with a
// DONL on every fragment and no DOND.
enum class HEVCDONLMode { none, rfc7798, apple };

struct HEVCAccessUnit {
    std::uint32_t ssrc = 0;
    int tile = 0;  // 0 to 15
    std::uint32_t rtpTimestamp = 0;
    media::VideoPacket packet;
    friend bool operator==(const HEVCAccessUnit&, const HEVCAccessUnit&) = default;
};

class HEVCDepacketizer {
public:
    // Largest access unit assembled; a larger one is discarded as broken.
    static constexpr std::size_t maxAccessUnitBytes = 8u << 20;
    // A stream that has sent nothing for this many packets of the other streams is forgotten.
    static constexpr std::uint64_t idlePacketsBeforePrune = 65536;

    explicit HEVCDepacketizer(HEVCDONLMode donl) : donl_(donl) {}

    // The access units this packet finishes (none, one or two), in order; may call onLoss first.
    std::vector<HEVCAccessUnit> push(const RTPPacket& packet);
    void setBaseSSRC(std::uint32_t ssrc) { baseSSRC_ = ssrc; }

    double clockRate = 90000;  // positive and finite; anything else is treated as 90000
    int width = 0;
    int height = 0;
    std::function<void(std::uint32_t)> onLoss;  // called once per discarded access unit

    int lostAccessUnits() const { return lostAccessUnits_; }
    std::size_t streamCount() const { return streams_.size(); }
    HEVCDONLMode donl() const { return donl_; }

private:
    // The unit being assembled is kept as the sample data it becomes (each NAL unit behind its
    // 4-byte length), so every payload byte is copied once; a unit being reassembled from
    // fragments sits at its end with its length written when the last fragment arrives.
    struct Stream {
        std::optional<std::uint32_t> timestamp;
        media::Bytes sample;
        std::size_t units = 0;
        bool randomAccess = false;               // an IRAP unit is among them
        std::optional<std::size_t> fragmentAt;   // where the unfinished fragment's length begins
        std::optional<std::uint16_t> lastSequence;
        bool broken = false;
        std::map<std::uint8_t, media::Bytes> parameterSets;
        std::uint64_t lastPush = 0;
        std::size_t lastSize = 0;  // of the previous unit, to size the next one's buffer
    };

    void handlePayload(Stream& s, const media::Bytes& payload);
    void addUnit(Stream& s, const std::uint8_t* data, std::size_t size);
    void dropFragment(Stream& s);
    void endFragment(Stream& s);
    std::optional<HEVCAccessUnit> finish(Stream& s, std::uint32_t ssrc);
    int tileOf(std::uint32_t ssrc) const;
    void pruneIdle();

    HEVCDONLMode donl_;
    int lostAccessUnits_ = 0;
    std::map<std::uint32_t, Stream> streams_;
    std::optional<std::uint32_t> baseSSRC_;
    std::uint64_t pushes_ = 0;
};

class HEVCTileOrderer {
public:
    // The previous picture, ordered by tile, when this unit starts a newer one; else nothing.
    std::vector<HEVCAccessUnit> push(HEVCAccessUnit unit);
    std::vector<HEVCAccessUnit> flush();
    // Distinct SSRCs among the held units.
    std::size_t heldStrips() const;
    bool empty() const { return pending_.empty(); }
    // True when the unit's timestamp is newer than the held picture's.
    bool startsNewPicture(const HEVCAccessUnit& unit) const;

private:
    std::vector<HEVCAccessUnit> pending_;
};

}  // namespace qm::mediaplane
