// HEVC RTP payloads from the media plane's peer. The input is a run of RTP packets, each behind a
// 2-byte big-endian length; the first byte picks the DONL placement. Every packet that parses
// goes through the depacketizer and the tile orderer in order; finished units must carry
// well-formed length-prefixed sample data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kit/media/nal_units.h"
#include "kit/media_plane/hevc_depacketizer.h"
#include "kit/media_plane/rtp_packet.h"

using namespace qm::mediaplane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto mode = static_cast<HEVCDONLMode>(data[0] % 3);
    HEVCDepacketizer depacketizer(mode);
    int losses = 0;
    depacketizer.onLoss = [&](std::uint32_t) { ++losses; };
    HEVCTileOrderer orderer;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    while (rest.size() >= 2) {
        std::size_t length = (std::size_t{rest[0]} << 8) | rest[1];
        rest = rest.subspan(2);
        if (length > rest.size()) length = rest.size();
        auto packet = RTPPacket::parse(rest.first(length));
        rest = rest.subspan(length);
        if (!packet) continue;
        for (auto& unit : depacketizer.push(*packet)) {
            if (unit.tile < 0 || unit.tile > 15) std::abort();
            if (!qm::media::nal::splitLengthPrefixed(unit.packet.sampleData)) std::abort();
            (void)orderer.push(std::move(unit));
        }
    }
    if (losses != depacketizer.lostAccessUnits()) std::abort();
    (void)orderer.flush();
    return 0;
}
