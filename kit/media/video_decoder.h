// Decodes video samples (from the depacketizer) into BGRA pictures with libavcodec, reopening
// the decoder whenever the sample's format changes. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kit/media/pixel_buffer.h"
#include "kit/coding/expected.h"
#include "kit/media/video_depacketizer.h"

namespace qm::media {

class VideoDecoder {
public:
    VideoDecoder();
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // The pictures this sample completes (usually one), or the libavcodec error code.
    Expected<std::vector<PixelBuffer>, std::int32_t> decode(const VideoSample& sample);

    // A picture of an earlier decode that nobody shows any more: the next picture of its size is
    // written into it instead of into new memory (which costs zeroing and page faults every frame).
    void recycle(PixelBuffer picture);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::media
