#include "kit/media/video_decoder.h"

#include "kit/media/ffmpeg_handles.h"
#include "kit/media/nal_units.h"
#include "kit/media/picture_converter.h"
#include "kit/media/picture_size.h"

#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace qm::media {

namespace {

// The largest picture the highest H.264 and HEVC levels allow (8192x4352 luma samples). The size
// comes from the peer's parameter sets: without a bound a few bytes claiming 16000x16000 cost
// seconds of concealment and gigabytes of pictures per frame.
constexpr std::int64_t maxPicturePixels = 35'651'584;

// Whether a sequence parameter set announces a picture beyond that bound. The codec's own bound
// applies only once it has allocated its tables for the announced size, which for 16000x16000
// alone costs hundreds of megabytes zeroed per parameter set; these are refused before.
bool announcesTooLarge(VideoPacket::Codec codec, std::span<const std::uint8_t> unit) {
    const auto size = sequencePictureSize(codec, unit);
    return size && (size->width > maxPicturePixels || size->height > maxPicturePixels ||
                    size->width * size->height > maxPicturePixels);
}

bool formatTooLarge(const VideoFormatDescription& format) {
    for (const auto& set : format.parameterSets()) {
        if (announcesTooLarge(format.codec(), set)) return true;
    }
    return false;
}

// A sequence parameter set the sample carries in band.
bool sampleTooLarge(VideoPacket::Codec codec, const Bytes& data) {
    const auto units = nal::splitLengthPrefixed(data);
    if (!units) return false;
    for (const auto& unit : *units) {
        if (nal::parameterSetRank(codec, unit) == 1 && announcesTooLarge(codec, unit)) return true;
    }
    return false;
}

}  // namespace

struct VideoDecoder::Impl {
    std::unique_ptr<AVCodecContext, CodecContextDeleter> ctx;
    std::unique_ptr<AVFrame, FrameDeleter> frame{av_frame_alloc()};
    std::unique_ptr<AVPacket, PacketDeleter> packet{av_packet_alloc()};
    PictureConverter converter;
    std::shared_ptr<const VideoFormatDescription> format;

    int open(const VideoFormatDescription& description) {
        ctx.reset();
        const AVCodec* codec = avcodec_find_decoder(
            description.codec() == VideoPacket::Codec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        if (!codec) return AVERROR_DECODER_NOT_FOUND;
        std::unique_ptr<AVCodecContext, CodecContextDeleter> c(avcodec_alloc_context3(codec));
        if (!c) return AVERROR(ENOMEM);
        const Bytes& config = description.decoderConfiguration();
        c->extradata = static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!c->extradata) return AVERROR(ENOMEM);
        std::memcpy(c->extradata, config.data(), config.size());
        c->extradata_size = static_cast<int>(config.size());
        c->thread_count = 1;  // frame threads would hold pictures back
        c->flags |= AV_CODEC_FLAG_LOW_DELAY;
        c->max_pixels = maxPicturePixels;
        if (int r = avcodec_open2(c.get(), codec, nullptr); r < 0) return r;
        ctx = std::move(c);
        return 0;
    }

    std::vector<PixelBuffer> spares;

    std::optional<PixelBuffer> toBgra(const AVFrame& f) {
        std::optional<PixelBuffer> out;
        if (!spares.empty() && spares.back().width() == f.width && spares.back().height() == f.height) {
            out.emplace(std::move(spares.back()));
            spares.pop_back();
        } else {
            out = PixelBuffer::make(f.width, f.height);
        }
        if (!out) return std::nullopt;
        PictureLayout from{f.width, f.height, AVPixelFormat(f.format), {}, {}};
        for (int i = 0; i < 4; ++i) {
            from.planes[i] = f.data[i];
            from.strides[i] = f.linesize[i];
        }
        const PictureLayout to{f.width, f.height, AV_PIX_FMT_BGRA, {out->data()}, {static_cast<int>(out->bytesPerRow())}};
        if (!converter.convert(from, to)) return std::nullopt;
        return out;
    }
};

VideoDecoder::VideoDecoder() : impl_(std::make_unique<Impl>()) {}

void VideoDecoder::recycle(PixelBuffer picture) {
    // Two are enough for a picture shown while the next is written; a size change drops them.
    auto& spares = impl_->spares;
    if (!spares.empty() && (spares.front().width() != picture.width() || spares.front().height() != picture.height()))
        spares.clear();
    if (spares.size() < 2) spares.push_back(std::move(picture));
}
VideoDecoder::~VideoDecoder() = default;

Expected<std::vector<PixelBuffer>, std::int32_t> VideoDecoder::decode(const VideoSample& sample) {
    if (!sample.format) return unexpected(std::int32_t(AVERROR(EINVAL)));
    if (!impl_->frame || !impl_->packet) return unexpected(std::int32_t(AVERROR(ENOMEM)));
    // An empty packet would mean end of stream to the codec; a sample always carries a frame.
    if (sample.data.empty() || sample.data.size() > std::size_t(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return unexpected(std::int32_t(AVERROR(EINVAL)));
    if (sampleTooLarge(sample.format->codec(), sample.data)) return unexpected(std::int32_t(AVERROR_INVALIDDATA));
    if (!impl_->ctx || !impl_->format || !(*impl_->format == *sample.format)) {
        if (formatTooLarge(*sample.format)) return unexpected(std::int32_t(AVERROR_INVALIDDATA));
        if (int r = impl_->open(*sample.format); r < 0) return unexpected(std::int32_t(r));
        impl_->format = sample.format;
    }
    AVPacket* pkt = impl_->packet.get();
    if (int r = av_new_packet(pkt, static_cast<int>(sample.data.size())); r < 0) return unexpected(std::int32_t(r));
    std::memcpy(pkt->data, sample.data.data(), sample.data.size());
    pkt->pts = sample.presentationTime.toMicros();
    if (!sample.notSync.value_or(false)) pkt->flags |= AV_PKT_FLAG_KEY;
    const int sent = avcodec_send_packet(impl_->ctx.get(), pkt);
    av_packet_unref(pkt);
    if (sent < 0) return unexpected(std::int32_t(sent));
    std::vector<PixelBuffer> pictures;
    while (avcodec_receive_frame(impl_->ctx.get(), impl_->frame.get()) == 0) {
        auto picture = impl_->toBgra(*impl_->frame);
        av_frame_unref(impl_->frame.get());
        if (picture) pictures.push_back(std::move(*picture));
    }
    return pictures;
}

}  // namespace qm::media
