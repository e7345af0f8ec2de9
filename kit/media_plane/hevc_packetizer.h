// The sending side of HEVC over RTP (RFC 7798) in each DONL placement: NAL units into payloads
// (small parameter sets aggregated, large units fragmented), Annex B streams into NAL units and
// NAL units into access units, and the packets a decoder takes. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kit/media/video_packet.h"
#include "kit/media_plane/hevc_depacketizer.h"

namespace qm::mediaplane {

using NalUnit = std::span<const std::uint8_t>;

class HEVCPacketizer {
public:
    // maxPayload must exceed 3 (5 with DONL fields) whenever a unit has to be fragmented.
    HEVCPacketizer(HEVCDONLMode donl, int maxPayload) : donl(donl), maxPayload(maxPayload) {}

    // The payloads carrying the units (each at least two bytes), in order. A unit that fits in
    // one payload is never sent as a fragmentation unit.
    std::vector<media::Bytes> payloads(std::span<const NalUnit> units);

    static std::vector<NalUnit> nalUnits(std::span<const std::uint8_t> annexB);
    // Grouped by the first slice of each picture and by parameter sets and delimiters after a
    // slice; empty units are skipped.
    static std::vector<std::vector<NalUnit>> accessUnits(std::span<const NalUnit> units);

    HEVCDONLMode donl;
    int maxPayload;
    std::uint16_t don() const { return don_; }

private:
    void flush(std::vector<NalUnit>& held, std::vector<media::Bytes>& out);
    void fragment(NalUnit unit, std::vector<media::Bytes>& out);

    std::uint16_t don_ = 0;
};

// The packet of one access unit: sample data in 4-byte length form, parameter sets kept aside
// and attached (VPS, SPS, PPS) to a random-access picture that has all three. Nothing when the
// unit holds no picture data.
std::optional<media::VideoPacket> hevcPacket(std::span<const NalUnit> nals, std::uint64_t pts, int width, int height);
// The strips of one picture as one packet: the first strip's time and size, the samples joined.
std::optional<media::VideoPacket> joinedPacket(std::span<const media::VideoPacket> strips);

}  // namespace qm::mediaplane
