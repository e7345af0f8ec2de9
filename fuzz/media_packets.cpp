// Video and audio packets from a peer. The input is a run of packets, each behind a 2-byte
// big-endian length; the first byte says whether they are audio or video packets and whether
// the receiver asks for immediate display. Video packets that parse must serialize back to
// the same bytes and then go through one depacketizer in order, as a stream would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kit/media/audio_packet.h"
#include "kit/media/nal_units.h"
#include "kit/media/video_depacketizer.h"
#include "kit/media/video_packet.h"

using namespace qm::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    VideoDepacketizer depacketizer;
    while (rest.size() >= 2) {
        std::size_t length = (std::size_t{rest[0]} << 8) | rest[1];
        rest = rest.subspan(2);
        if (length > rest.size()) length = rest.size();
        auto body = rest.first(length);
        rest = rest.subspan(length);

        if (mode & 1) {
            auto audio = AudioPacket::decode(body);
            if (audio && AudioPacket::encode(audio->pts, audio->aac) != std::vector<std::uint8_t>(body.begin(), body.end()))
                std::abort();
            continue;
        }
        auto packet = VideoPacket::parse(body);
        if (!packet) continue;
        if (VideoPacket::parse(packet->serialized()).value() != *packet) std::abort();
        (void)nal::splitLengthPrefixed(packet->sampleData);
        for (auto unit : nal::splitAnnexB(packet->sampleData)) {
            (void)nal::unitType(packet->codec, unit);
            (void)nal::isRandomAccess(packet->codec, unit);
            (void)nal::unescape(unit);
        }
        if (mode & 4) depacketizer.resetUntilKeyframe();
        auto sample = depacketizer.sampleBuffer(*packet, mode & 2);
        if (sample && *sample && !(*sample)->format) std::abort();
    }
    return 0;
}
