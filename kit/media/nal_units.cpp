/*
 * Splits video streams into NAL units and classifies the units by the type bits in their header.
 * The views from both splitters point into the caller's stream, so they last only as long as its
 * bytes. The rank and random-access checks build on unitType, whose -1 for an empty unit matches
 * none of their cases.
 */
#include "kit/media/nal_units.h"

#include "platform/bytes/byte_order.h"

namespace qm::media::nal {

std::vector<View> splitAnnexB(View stream) {
    std::vector<View> units;
    const std::size_t n = stream.size();
    std::size_t i = 0;
    // SIZE_MAX means no start code has been seen yet; bytes before the first one are dropped.
    std::size_t start = SIZE_MAX;
    while (i + 3 <= n) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (start != SIZE_MAX) {
                std::size_t end = i;
                // Trailing zeros belong to the next start code (00 00 00 01), not to the unit.
                while (end > start && stream[end - 1] == 0) --end;
                if (end > start) units.push_back(stream.subspan(start, end - start));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX && start < n) units.push_back(stream.subspan(start));
    return units;
}

std::optional<std::vector<View>> splitLengthPrefixed(View stream) {
    std::vector<View> units;
    std::size_t i = 0;
    while (i < stream.size()) {
        if (stream.size() - i < 4) return std::nullopt;
        const std::size_t len = qm::bytes::be32(stream.data() + i);
        i += 4;
        // Compared with what is left, not by adding to i. A length of zero passes and yields an
        // empty view.
        if (stream.size() - i < len) return std::nullopt;
        units.push_back(stream.subspan(i, len));
        i += len;
    }
    return units;
}

void appendLengthPrefixed(Bytes& out, View unit) {
    const std::uint32_t len = static_cast<std::uint32_t>(unit.size());
    qm::bytes::append32(out, len);
    out.insert(out.end(), unit.begin(), unit.end());
}

int unitType(VideoPacket::Codec codec, View unit) {
    if (unit.empty()) return -1;
    // H.264 keeps the type in the low five bits, HEVC in the six below the top bit: 0x67 gives 7,
    // 0x42 gives 33.
    return codec == VideoPacket::Codec::h264 ? (unit[0] & 0x1f) : ((unit[0] >> 1) & 0x3f);
}

int parameterSetRank(VideoPacket::Codec codec, View unit) {
    const int type = unitType(codec, unit);
    if (codec == VideoPacket::Codec::h264) {
        if (type == 7) return 1;
        if (type == 8) return 2;
        return -1;
    }
    if (type >= 32 && type <= 34) return type - 32;
    return -1;
}

bool isRandomAccess(VideoPacket::Codec codec, View unit) {
    const int type = unitType(codec, unit);
    if (codec == VideoPacket::Codec::h264) return type == 5;
    return type >= 16 && type <= 23;
}

Bytes unescape(View payload) {
    Bytes out;
    out.reserve(payload.size());
    int zeros = 0;
    for (std::uint8_t b : payload) {
        if (zeros >= 2 && b == 3) {
            // The count restarts, so 00 00 03 00 00 03 loses both 03 bytes.
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

}  // namespace qm::media::nal
