/*
 * Encodes float PCM into AAC packets and decodes them back through libavcodec, and writes the
 * AudioSpecificConfig that describes a stream to a decoder. The encoder queues samples per channel
 * until a codec frame is full, so one call may return no packet or several. The decoder takes
 * compressed data and returns whatever samples the codec has ready. Both factories return null
 * when a step fails. Context, frame and packet are reused from call to call, so calls on one
 * instance must not overlap.
 */
#include "kit/media/aac_codec.h"

#include "kit/media/ffmpeg_handles.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace qm::media {

namespace {

// Output buffers hold at most this many frames, as much as one access unit can carry.
constexpr std::size_t decodeCapacity = 2048;

// Packs values with the highest bit first. Each new byte starts as zero, so unused bits at the end
// are zero padding.
class BitWriter {
public:
    void put(std::uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (used_ % 8 == 0) bytes_.push_back(0);
            // used_ % 8 is the position within the current byte, counted from its top bit: after 5
            // bits the next goes to 0x80 >> 5, which is 0x04.
            if ((value >> i) & 1) bytes_.back() |= std::uint8_t(0x80 >> (used_ % 8));
            ++used_;
        }
    }
    // Call this last: it moves the bytes out but leaves the bit count as it was.
    Bytes take() { return std::move(bytes_); }

private:
    Bytes bytes_;
    std::size_t used_ = 0;
};

// The upper limit is the largest value of the 24-bit rate field in the config. Requiring a whole
// number makes the later casts to int exact; 44100.5 is refused, as are NaN and infinity.
bool validRate(double sampleRate) {
    return std::isfinite(sampleRate) && sampleRate >= 1 && sampleRate <= 0xffffff && sampleRate == std::floor(sampleRate);
}

// Shared by both factories and called before the codec is opened, which reads these fields.
bool setUp(AVCodecContext* ctx, double sampleRate, std::uint32_t channels) {
    if (!validRate(sampleRate) || channels == 0 || channels > 8) return false;
    ctx->sample_rate = static_cast<int>(sampleRate);
    av_channel_layout_default(&ctx->ch_layout, static_cast<int>(channels));
    return true;
}

}  // namespace

// For LC at 44100 Hz with 2 channels the fields are 00010, 0100, 0010 and three zero bits, which
// makes the two bytes 0x12 0x10.
std::optional<Bytes> audioSpecificConfig(AACFormat format, double sampleRate, std::uint32_t channels) {
    static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
    if (!validRate(sampleRate)) return std::nullopt;
    int channelConfig = -1;
    // One to six channels are coded as their own number and eight as 7; zero, seven and more than
    // eight have no code here and give nothing.
    if (channels >= 1 && channels <= 6) channelConfig = int(channels);
    if (channels == 8) channelConfig = 7;
    if (channelConfig < 0) return std::nullopt;
    // The ELD frame length is written below as a single bit, so only these two lengths can be
    // expressed.
    if (format.kind == AACFormat::Kind::eld && format.framesPerPacket != 480 && format.framesPerPacket != 512)
        return std::nullopt;

    BitWriter w;
    if (format.kind == AACFormat::Kind::lc) {
        w.put(2, 5);
    } else {
        w.put(31, 5);  // escape to the extended object types
        // The escaped form stores the object type less 32, so ELD, type 39, is written as 7.
        w.put(39 - 32, 6);
    }
    const int rate = static_cast<int>(sampleRate);
    // A listed rate is written as its position, so the table's order is part of the format: 48000
    // becomes 3. Another rate, such as 50000, is written as 15 followed by the rate itself in 24
    // bits.
    const auto* it = std::find(std::begin(rates), std::end(rates), rate);
    if (it != std::end(rates)) {
        w.put(std::uint32_t(it - std::begin(rates)), 4);
    } else {
        w.put(15, 4);
        w.put(std::uint32_t(rate), 24);
    }
    w.put(std::uint32_t(channelConfig), 4);
    if (format.kind == AACFormat::Kind::lc) {
        w.put(0, 1);  // 1024 frames per packet
        w.put(0, 1);  // no core coder
        w.put(0, 1);  // no extension
    } else {
        w.put(format.framesPerPacket == 480 ? 1 : 0, 1);
        w.put(0, 3);  // no resilience tools
        w.put(0, 1);  // no low-delay SBR
        w.put(0, 4);  // end of ELD extensions
        w.put(0, 2);  // no error protection
    }
    return w.take();
}

// ---- encoder ----

struct AACEncoder::Impl {
    CodecContextPtr ctx;
    // Either allocation can fail and leave null, which create() checks before using them.
    std::unique_ptr<AVFrame, FrameDeleter> frame{av_frame_alloc()};
    std::unique_ptr<AVPacket, PacketDeleter> packet{av_packet_alloc()};
    std::vector<std::vector<float>> pending;  // per channel, not yet handed to the codec
    // Counted in samples per channel, matching the time base of one over the sample rate.
    std::int64_t nextPts = 0;

    void drain(std::vector<Bytes>& out) {
        while (avcodec_receive_packet(ctx.get(), packet.get()) == 0) {
            // The bytes are copied out before the unref, which may free the packet's data.
            out.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet.get());
        }
    }
};

AACEncoder::AACEncoder(PcmFormat pcmFormat, std::unique_ptr<Impl> impl, std::optional<Bytes> cookie)
    : pcmFormat_(pcmFormat), impl_(std::move(impl)), magicCookie_(std::move(cookie)) {}
AACEncoder::~AACEncoder() = default;

std::unique_ptr<AACEncoder> AACEncoder::create(double sampleRate, std::uint32_t channels, int bitrate,
                                               AACFormat format) {
    // No ELD encoder ships with this system's codec library.
    if (format.kind != AACFormat::Kind::lc) return nullptr;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->ctx.reset(avcodec_alloc_context3(codec));
    if (!impl->ctx || !impl->frame || !impl->packet) return nullptr;
    AVCodecContext* ctx = impl->ctx.get();
    if (!setUp(ctx, sampleRate, channels)) return nullptr;
    // Planar float gives each channel its own plane, so encode() can copy each queue straight into
    // one.
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->bit_rate = bitrate;
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->time_base = AVRational{1, ctx->sample_rate};
    // Makes the codec put its config into extradata, from which the cookie is taken below.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The frame size is known only after opening, so the frame's buffer is allocated after this
    // line.
    if (avcodec_open2(ctx, codec, nullptr) < 0 || ctx->frame_size <= 0) return nullptr;
    impl->frame->format = AV_SAMPLE_FMT_FLTP;
    impl->frame->nb_samples = ctx->frame_size;
    impl->frame->sample_rate = ctx->sample_rate;
    if (av_channel_layout_copy(&impl->frame->ch_layout, &ctx->ch_layout) < 0) return nullptr;
    if (av_frame_get_buffer(impl->frame.get(), 0) < 0) return nullptr;
    // One empty queue per channel; the number of queues is also what encode() checks a buffer
    // against.
    impl->pending.assign(channels, {});
    std::optional<Bytes> cookie;
    if (ctx->extradata && ctx->extradata_size > 0) cookie = Bytes(ctx->extradata, ctx->extradata + ctx->extradata_size);
    return std::unique_ptr<AACEncoder>(
        new AACEncoder(PcmFormat{sampleRate, channels}, std::move(impl), std::move(cookie)));
}

// Samples that do not fill a frame wait for the next call: with a frame size of 1024, a first
// buffer of 1500 sends one frame and keeps 476. A buffer with another channel count yields nothing
// and leaves the queues as they were.
std::vector<Bytes> AACEncoder::encode(const PcmBuffer& buffer) {
    std::vector<Bytes> out;
    Impl& m = *impl_;
    if (buffer.channels.size() != m.pending.size()) return out;
    const std::size_t frames = buffer.frameLength();
    for (std::size_t ch = 0; ch < m.pending.size(); ++ch) {
        const auto& src = buffer.channels[ch];
        m.pending[ch].insert(m.pending[ch].end(), src.begin(), src.begin() + std::min(frames, src.size()));
        // Pads a short channel with silence: 400 samples in a 480-frame buffer get 80 zeros. This
        // keeps the queues equally long, which matters because the loop below measures only the
        // first.
        m.pending[ch].resize(m.pending[ch].size() + (frames - std::min(frames, src.size())), 0.0f);
    }
    const std::size_t frameSize = std::size_t(m.ctx->frame_size);
    while (!m.pending.empty() && m.pending[0].size() >= frameSize) {
        // The codec may still hold a reference to the buffer sent last time; this call then gives
        // the frame a new one, so the copy below cannot alter samples still in use.
        if (av_frame_make_writable(m.frame.get()) < 0) break;
        for (std::size_t ch = 0; ch < m.pending.size(); ++ch) {
            std::memcpy(m.frame->data[ch], m.pending[ch].data(), frameSize * sizeof(float));
            m.pending[ch].erase(m.pending[ch].begin(), m.pending[ch].begin() + std::ptrdiff_t(frameSize));
        }
        m.frame->pts = m.nextPts;
        m.nextPts += std::int64_t(frameSize);
        if (avcodec_send_frame(m.ctx.get(), m.frame.get()) < 0) break;
        // Emptying the codec after each frame keeps it ready to accept the next one.
        m.drain(out);
    }
    return out;
}

// ---- decoder ----

struct AACDecoder::Impl {
    CodecContextPtr ctx;
    std::unique_ptr<AVFrame, FrameDeleter> frame{av_frame_alloc()};
    std::unique_ptr<AVPacket, PacketDeleter> packet{av_packet_alloc()};
};

AACDecoder::AACDecoder(PcmFormat pcmFormat, std::unique_ptr<Impl> impl)
    : pcmFormat_(pcmFormat), impl_(std::move(impl)) {}
AACDecoder::~AACDecoder() = default;

std::unique_ptr<AACDecoder> AACDecoder::create(double sampleRate, std::uint32_t channels, AACFormat format,
                                               std::optional<std::span<const std::uint8_t>> magicCookie) {
    Bytes config;
    // A cookie wins over the derived config; an empty one counts as absent.
    if (magicCookie && !magicCookie->empty()) {
        config.assign(magicCookie->begin(), magicCookie->end());
    } else {
        auto derived = audioSpecificConfig(format, sampleRate, channels);
        if (!derived) return nullptr;
        config = std::move(*derived);
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->ctx.reset(avcodec_alloc_context3(codec));
    if (!impl->ctx || !impl->frame || !impl->packet) return nullptr;
    AVCodecContext* ctx = impl->ctx.get();
    if (!setUp(ctx, sampleRate, channels)) return nullptr;
    // The context frees its extradata itself, so the memory must come from libav's allocator. The
    // zeroed padding is there because the codec's bit reader may read past the end.
    ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata) return nullptr;
    std::memcpy(ctx->extradata, config.data(), config.size());
    ctx->extradata_size = static_cast<int>(config.size());
    if (avcodec_open2(ctx, codec, nullptr) < 0) return nullptr;
    return std::unique_ptr<AACDecoder>(new AACDecoder(PcmFormat{sampleRate, channels}, std::move(impl)));
}

// Nothing means the input was empty or a step failed; a buffer with no frames means the codec
// accepted the data but has no output yet.
std::optional<PcmBuffer> AACDecoder::decode(std::span<const std::uint8_t> aac) {
    Impl& m = *impl_;
    if (aac.empty()) return std::nullopt;
    // The data is copied because the packet needs padding after its end, which the caller's span
    // does not promise.
    if (av_new_packet(m.packet.get(), static_cast<int>(aac.size())) < 0) return std::nullopt;
    std::memcpy(m.packet->data, aac.data(), aac.size());
    const int sent = avcodec_send_packet(m.ctx.get(), m.packet.get());
    // Done before the result is tested, so the packet is released on both paths.
    av_packet_unref(m.packet.get());
    if (sent < 0) return std::nullopt;

    PcmBuffer out = PcmBuffer::silence(pcmFormat_, 0);
    for (;;) {
        const int r = avcodec_receive_frame(m.ctx.get(), m.frame.get());
        // The normal way out: the codec wants more input or has reached its end.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) return std::nullopt;
        const AVFrame& f = *m.frame;
        // The stream must match what the caller set up; no resampling happens here.
        if (std::uint32_t(f.ch_layout.nb_channels) != pcmFormat_.channels ||
            f.sample_rate != static_cast<int>(pcmFormat_.sampleRate)) {
            av_frame_unref(m.frame.get());
            return std::nullopt;
        }
        // Measured before the channel loop, since appending changes the length. Every channel thus
        // takes the same count, and samples beyond the capacity are dropped.
        const std::size_t room = decodeCapacity - out.frameLength();
        const std::size_t take = std::min<std::size_t>(room, std::size_t(f.nb_samples));
        for (std::uint32_t ch = 0; ch < pcmFormat_.channels; ++ch) {
            auto& dst = out.channels[ch];
            if (f.format == AV_SAMPLE_FMT_FLTP) {
                const float* src = reinterpret_cast<const float*>(f.extended_data[ch]);
                dst.insert(dst.end(), src, src + take);
            } else if (f.format == AV_SAMPLE_FMT_FLT) {
                const float* src = reinterpret_cast<const float*>(f.extended_data[0]);
                // Interleaved samples all lie in the first plane: in stereo, sample i of channel 1
                // is at 2 * i + 1.
                for (std::size_t i = 0; i < take; ++i) dst.push_back(src[i * pcmFormat_.channels + ch]);
            } else {
                av_frame_unref(m.frame.get());
                return std::nullopt;
            }
        }
        av_frame_unref(m.frame.get());
    }
    return out;
}

}  // namespace qm::media
