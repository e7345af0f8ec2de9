// The scripted phone's view of the pictures it is given, as a phone's decoder sees them when video
// comes as datagrams: each picture arrives whole or not at all, so the phone itself must notice
// that one is missing. A picture that follows the last one shown is shown; an older one (a late
// copy from the stream, say) is passed over; one that comes after a gap would be decoded against
// a picture the phone never had (the host's encoder refers each picture to the one before), so
// the phone keeps the last whole picture on the screen and shows nothing until the next key frame,
// which it asks for at most every half second. Nothing is shown before the first key frame.
//
// The gap is seen in the pictures' order counts: the host's HEVC encoder makes no reordered
// pictures, so each picture's count is the last one's plus one (modulo the stream's range) until
// the next key frame, whose count starts again; a picture's time tells a late one from a newer
// one. H.264 pictures are shown in the order of their times.
// Value type; used by one thread at a time.
#pragma once

#include "kit/media/video_packet.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace qm::test::phone {

class PictureOrder {
public:
    enum class Verdict {
        show,     // the next picture: decode it
        stale,    // no newer than the last one shown: passed over
        lost,     // a picture before it is missing: dropped, and nothing is shown until a key frame
        waiting,  // a key frame is awaited: dropped
    };
    static constexpr std::chrono::milliseconds keyframeRequestInterval{500};

    Verdict take(const media::VideoPacket& packet);

    // Whether a key frame should be asked for now (the last request is then `now`): true while
    // one is awaited and the last request is at least half a second old.
    bool shouldRequestKeyframe(std::chrono::steady_clock::time_point now);

    // The picture order count of a packet's first slice, with the parameter sets last seen (a
    // key frame's own are read first); nothing when it can't be read. Exposed for the tests.
    std::optional<std::uint32_t> orderCount(const media::VideoPacket& packet);

private:
    bool needsKeyframe_ = true;
    std::optional<std::uint64_t> lastPts_;
    std::optional<std::uint32_t> lastCount_;
    // What the slice headers need from the parameter sets.
    struct Sequence {
        int log2MaxOrderCount = 0;  // 0: not read
        bool separateColourPlanes = false;
    } sequence_;
    struct Picture {
        bool read = false;
        bool outputFlagPresent = false;
        int extraSliceHeaderBits = 0;
    } picture_;
    std::optional<std::chrono::steady_clock::time_point> lastRequest_;
};

}  // namespace qm::test::phone
