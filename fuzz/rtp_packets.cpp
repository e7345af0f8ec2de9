// RTP and RTCP from the media plane's peer: the header rules, the parser and the compound
// splitter. A packet that parses writes back to bytes that parse to the same packet (when it has
// at most 15 sources); the splitter's packets lie inside the input, back to back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kit/media_plane/rtcp_feedback.h"
#include "kit/media_plane/rtp_packet.h"

using namespace qm::mediaplane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    auto header = RTPPacket::headerLength(input);
    auto packet = RTPPacket::parse(input);
    if (packet && !header) std::abort();
    if (header && *header > size) std::abort();
    if (packet) {
        if (packet->payload.size() > size) std::abort();
        auto again = RTPPacket::parse(packet->encoded());
        if (!again || !(*again == *packet)) std::abort();
    }
    std::size_t total = 0;
    for (const auto& part : RTCPFeedback::split(input)) {
        if (part.packet.size() < 4 || part.packet.size() % 4 != 0) std::abort();
        total += part.packet.size();
    }
    if (total > size) std::abort();
    (void)RTPPacket::isRTCP(input);
    return 0;
}
