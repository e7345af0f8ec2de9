#include "kit/media/video_format.h"

#include "kit/media/nal_units.h"
#include "platform/bytes/byte_order.h"

namespace qm::media {
namespace {

using Codec = VideoPacket::Codec;

using bytes::append16;

bool buildAvcC(std::span<const Bytes> sets, Bytes& out) {
    std::vector<const Bytes*> sps, pps;
    for (const Bytes& set : sets) {
        if (set.size() > 0xffff) return false;
        const int rank = nal::parameterSetRank(Codec::h264, set);
        if (rank == 1) sps.push_back(&set);
        else if (rank == 2) pps.push_back(&set);
        else return false;
    }
    if (sps.empty() || pps.empty() || sps.size() > 31 || pps.size() > 255) return false;
    // Profile, compatibility and level sit in the first three payload bytes; these bytes can
    // never hold an emulation-prevention byte (profile_idc is never 0).
    if (sps.front()->size() < 4) return false;
    out.push_back(1);
    out.push_back((*sps.front())[1]);
    out.push_back((*sps.front())[2]);
    out.push_back((*sps.front())[3]);
    out.push_back(0xfc | 3);  // 4-byte NAL unit lengths
    out.push_back(std::uint8_t(0xe0 | sps.size()));
    for (const Bytes* s : sps) {
        append16(out, s->size());
        out.insert(out.end(), s->begin(), s->end());
    }
    out.push_back(std::uint8_t(pps.size()));
    for (const Bytes* p : pps) {
        append16(out, p->size());
        out.insert(out.end(), p->begin(), p->end());
    }
    return true;
}

bool buildHvcC(std::span<const Bytes> sets, Bytes& out) {
    std::vector<const Bytes*> byRank[3];
    for (const Bytes& set : sets) {
        if (set.size() > 0xffff) return false;
        const int rank = nal::parameterSetRank(Codec::hevc, set);
        if (rank < 0) return false;
        byRank[rank].push_back(&set);
    }
    for (auto& list : byRank)
        if (list.empty() || list.size() > 0xffff) return false;
    // The general profile, tier and level follow the first payload byte of the sequence set.
    const Bytes sps = nal::unescape(nal::View(*byRank[1].front()).subspan(2));
    if (sps.size() < 13) return false;
    const int maxSubLayersMinus1 = (sps[0] >> 1) & 7;
    const bool temporalIdNested = sps[0] & 1;
    out.push_back(1);
    out.insert(out.end(), sps.begin() + 1, sps.begin() + 13);  // profile byte, 4+6 flag bytes, level
    out.push_back(0xf0);
    out.push_back(0x00);  // min_spatial_segmentation_idc 0
    out.push_back(0xfc);  // parallelism unknown
    out.push_back(0xfd);  // 4:2:0
    out.push_back(0xf8);  // 8-bit luma
    out.push_back(0xf8);  // 8-bit chroma
    append16(out, 0);        // average frame rate unknown
    out.push_back(std::uint8_t(((maxSubLayersMinus1 + 1) << 3) | (temporalIdNested ? 4 : 0) | 3));
    out.push_back(3);
    for (int rank = 0; rank < 3; ++rank) {
        out.push_back(std::uint8_t(0x80 | (32 + rank)));
        append16(out, byRank[rank].size());
        for (const Bytes* s : byRank[rank]) {
            append16(out, s->size());
            out.insert(out.end(), s->begin(), s->end());
        }
    }
    return true;
}

}  // namespace

Expected<VideoFormatDescription, std::int32_t> VideoFormatDescription::make(
    VideoPacket::Codec codec, std::span<const Bytes> parameterSets) {
    for (const Bytes& set : parameterSets) {
        // A set whose forbidden bit is set is not a NAL unit at all.
        if (set.size() < 2 || (set[0] & 0x80)) return unexpected(invalidParameterSets);
    }
    VideoFormatDescription description;
    description.codec_ = codec;
    description.parameterSets_.assign(parameterSets.begin(), parameterSets.end());
    const bool built = codec == Codec::h264 ? buildAvcC(parameterSets, description.configuration_)
                                            : buildHvcC(parameterSets, description.configuration_);
    if (!built) return unexpected(invalidParameterSets);
    return description;
}

}  // namespace qm::media
