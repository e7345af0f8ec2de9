// FFmpeg as the media plane's counterpart in tests: its RTP muxer sending a clip to a loopback
// port we read, and its frame MD5s of Annex B streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/media/video_packet.h"

namespace qm::mediaplane::test {

using Bytes = std::vector<std::uint8_t>;

bool haveFfmpeg();
std::string clipPath(const std::string& name);  // a clip of kit/media_plane/clips
Bytes readFile(const std::string& path);

// The RTP datagrams FFmpeg's muxer sends for the clip (payload type 96), in arrival order.
std::vector<Bytes> ffmpegRtp(const std::string& clip, std::uint32_t ssrc, int firstSequence, int packetSize);
// The MD5 of each decoded frame of an Annex B stream, in order ("ffmpeg -f framemd5").
std::vector<std::string> frameMd5s(const Bytes& annexB);
std::vector<std::string> frameMd5sOfFile(const std::string& path);
// A packet as Annex B: its parameter sets, then its NAL units, each behind 00 00 00 01.
void appendAnnexB(Bytes& out, const media::VideoPacket& packet);
// Sends the datagrams to FFmpeg's RTP demuxer (an SDP for payload type 96, H265/90000), again and
// again with later sequence numbers and timestamps until it has decoded `frames` frames, and
// returns their MD5s; empty when it decodes fewer within ten seconds.
std::vector<std::string> ffmpegDemuxMd5s(const std::vector<Bytes>& datagrams, std::size_t frames);

}  // namespace qm::mediaplane::test
