// NAL unit helpers shared by the encoder (start-code output to length-prefixed packets) and the
// depacketizer (parameter-set checks). Stateless functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kit/media/video_packet.h"

namespace qm::media::nal {

using View = std::span<const std::uint8_t>;

// The NAL units of a start-code stream (00 00 01 or 00 00 00 01 before each), without the codes.
std::vector<View> splitAnnexB(View stream);

// The NAL units of a stream where each is preceded by its 4-byte big-endian length; nothing when a
// length runs past the end.
std::optional<std::vector<View>> splitLengthPrefixed(View stream);

void appendLengthPrefixed(Bytes& out, View unit);

// The unit type from the NAL header; -1 for an empty unit.
int unitType(VideoPacket::Codec codec, View unit);

// 0 for a video parameter set, 1 for a sequence, 2 for a picture parameter set, -1 otherwise.
// This is also the order in which decoders expect them.
int parameterSetRank(VideoPacket::Codec codec, View unit);

// True for units that start a picture decodable without earlier ones (IDR, or HEVC IRAP).
bool isRandomAccess(VideoPacket::Codec codec, View unit);

// The payload with emulation-prevention bytes (the 03 in 00 00 03) removed.
Bytes unescape(View payload);

}  // namespace qm::media::nal
