#include "kit/media/video_encoder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <map>
#include <string>
#include <thread>

#include <pthread.h>

#include "kit/media/ffmpeg_handles.h"
#include "kit/media/nal_units.h"
#include "kit/media/picture_converter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace qm::media {

using Codec = VideoPacket::Codec;

namespace {

// The rate cap's window: no stretch of the stream holds more than this much of the rate. A
// keyframe, the largest picture, is thus across a road that carries the rate in about this long,
// and the frames after it refine what it had to leave coarse. (A quarter second leaves a screen
// of small text at 3 Mbit/s unreadable in the keyframe that starts a stream.)
constexpr std::int64_t rateWindowMillis = 500;

// Runs work items one after another on one background thread shared by all encoders, so that
// closing a codec (which joins its threads) never blocks the caller.
class TeardownQueue {
public:
    static TeardownQueue& shared() {
        static TeardownQueue queue;
        return queue;
    }

    void post(std::function<void()> item) {
        {
            std::lock_guard guard(mutex_);
            items_.push_back(std::move(item));
        }
        wake_.notify_one();
    }

private:
    TeardownQueue() : thread_([this] { run(); }) {}
    ~TeardownQueue() {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void run() {
        pthread_setname_np(pthread_self(), "qm-enc-teardown");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !items_.empty(); });
            if (items_.empty()) return;  // stopping, and everything queued has run
            {
                auto item = std::move(items_.front());
                items_.pop_front();
                lock.unlock();
                item();
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> items_;
    bool stopping_ = false;
    std::thread thread_;
};

// Gives a frame's slot back exactly once, whichever of the error path and the worker runs first.
struct ReleaseAction {
    std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<EncoderState> state;
    void operator()() const;
};

struct Job {
    std::shared_ptr<const PixelBuffer> frame;
    MediaTime pts;
    bool forced = false;
    ReleaseAction release;
};

struct SessionConfig {
    int width = 0;
    int height = 0;
    int fps = 30;
    Codec codec = Codec::h264;
    VideoEncoder::PacketHandler onPacket;
};

}  // namespace

struct EncoderState {
    std::mutex lock;
    std::shared_ptr<EncoderSession> session;
    bool forceKeyframe = true;
    int pendingFrames = 0;
    int maxPendingFrames = 1;
    std::function<void()> onSlotFreed;
};

namespace {
void ReleaseAction::operator()() const {
    if (fired->exchange(true)) return;
    if (auto s = state.lock()) {
        std::function<void()> freed;
        {
            std::lock_guard guard(s->lock);
            --s->pendingFrames;
            freed = s->onSlotFreed;
        }
        if (freed) freed();
    }
}
}  // namespace

// One open codec and the worker thread that feeds it.
class EncoderSession {
public:
    EncoderSession(SessionConfig config, std::weak_ptr<EncoderState> state)
        : config_(std::move(config)), state_(std::move(state)) {}

    ~EncoderSession() { invalidate(); }

    // Opens the codec; the status of the failing call, or 0 on success.
    int open(int bitrate) {
        bitrate_ = bitrate;
        requestedBitrate_ = bitrate;
        const int status = openCodec(bitrate_);
        if (status != 0) return status;
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!frame_ || !packet_) return AVERROR(ENOMEM);
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = codedWidth();
        frame_->height = codedHeight();
        if (int r = av_frame_get_buffer(frame_.get(), 0); r < 0) return r;
        worker_ = std::thread([this] { run(); });
        return 0;
    }

    bool submit(Job job) {
        {
            std::lock_guard guard(mutex_);
            if (stopping_) return false;
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return true;
    }

    void setBitrate(int bitrate) { requestedBitrate_ = bitrate; }

    void completeFrames() {
        if (std::this_thread::get_id() == worker_.get_id()) return;
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return stopping_ || (jobs_.empty() && !busy_); });
    }

    // Stops the worker; frames not yet encoded give their slots back without output.
    void invalidate() {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        idle_.notify_all();
        if (worker_.joinable() && std::this_thread::get_id() != worker_.get_id()) worker_.join();
        std::deque<Job> left;
        {
            std::lock_guard guard(mutex_);
            left.swap(jobs_);
        }
        for (Job& job : left) {
            if (job.forced) rearmKeyframe();
            job.release();
        }
    }

private:
    int codedWidth() const { return (config_.width + 1) & ~1; }
    int codedHeight() const { return (config_.height + 1) & ~1; }

    int openCodec(int bitrate) {
        const bool h264 = config_.codec == Codec::h264;
        const AVCodec* codec = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
        if (!codec) return AVERROR_ENCODER_NOT_FOUND;
        CodecContextPtr ctx(avcodec_alloc_context3(codec));
        if (!ctx) return AVERROR(ENOMEM);
        // 4:2:0 needs even sizes; an odd picture is scaled by one pixel into the coded size.
        ctx->width = codedWidth();
        ctx->height = codedHeight();
        ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx->time_base = AVRational{1, 1'000'000};
        ctx->framerate = AVRational{config_.fps, 1};
        const auto keyframeSeconds = std::chrono::duration_cast<std::chrono::seconds>(VideoEncoder::maxKeyframeInterval());
        ctx->gop_size = std::max(1, config_.fps) * int(keyframeSeconds.count());
        ctx->max_b_frames = 0;
        ctx->colorspace = AVCOL_SPC_SMPTE170M;
        ctx->color_range = AVCOL_RANGE_MPEG;
        ctx->thread_count = 0;
        applyRate(ctx.get(), bitrate);
        // About 40 dB on a screen of small text with either codec; keyframes at the initial rate
        // come out no larger than the average-rate encoder made them.
        av_opt_set(ctx->priv_data, "crf", h264 ? "26" : "30", 0);
        av_opt_set(ctx->priv_data, "profile", "main", 0);
        av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
        av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
        // One quality for every frame (no quantizer compression by complexity): with it, the
        // frames after a keyframe on a still screen take the low complexity as a reason to
        // sharpen the whole picture beyond the keyframe, 10-40 KB each for ten frames (as much
        // again as the keyframe, queued right behind it on a slow road).
        if (h264) {
            ctx->qcompress = 1.0f;
            av_opt_set(ctx->priv_data, "preset", "superfast", 0);
        } else {
            av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
            av_opt_set(ctx->priv_data, "x265-params",
                       "log-level=error:repeat-headers=1:open-gop=0:bframes=0:frame-threads=1:rc-lookahead=0:qcomp=1", 0);
        }
        if (int r = avcodec_open2(ctx.get(), codec, nullptr); r < 0) return r;
        ctx_ = std::move(ctx);
        return 0;
    }

    // Constant quality under a rate cap (the quality factor is set in openCodec): a picture costs
    // what its content needs, never more than the bit rate allows over the buffer. A keyframe that
    // starts a stream (the first, those after a source switch) thus shows small text as sharply
    // as the buffer allows at any rate, where an average-rate encoder would give it the share of
    // a low rate it guesses for an unknown picture; a still screen costs almost nothing.
    static void applyRate(AVCodecContext* ctx, int bitrate) {
        ctx->bit_rate = 0;
        ctx->rc_max_rate = bitrate;
        ctx->rc_buffer_size = int(std::int64_t(bitrate) * rateWindowMillis / 1000);
    }

    void run() {
        pthread_setname_np(pthread_self(), "qm-encoder");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
            lock.unlock();
            process(job);
            job.release();
            lock.lock();
            busy_ = false;
            if (jobs_.empty()) idle_.notify_all();
        }
    }

    void rearmKeyframe() {
        if (auto s = state_.lock()) {
            std::lock_guard guard(s->lock);
            s->forceKeyframe = true;
        }
    }

    // Keeps a frame's size for `recentBits`: the last second's, and never more than two seconds
    // of frames at the configured rate (timestamps may not move).
    void noteOutput(std::int64_t micros, std::size_t bytes) {
        recentOutput_.emplace_back(micros, bytes);
        const std::size_t most = std::size_t(std::max(1, config_.fps)) * 2;
        while (recentOutput_.size() > most || recentOutput_.front().first < micros - 1'000'000) recentOutput_.pop_front();
    }

    // Bits the encoder put out over the second of presentation time before `nowMicros`, keyframes
    // left out (the rate buffer bounds each of them, and what the cap changes is the rest).
    std::int64_t recentBits(std::int64_t nowMicros) const {
        std::int64_t bits = 0;
        for (const auto& [micros, bytes] : recentOutput_)
            if (micros >= nowMicros - 1'000'000) bits += 8 * std::int64_t(bytes);
        return bits;
    }

    // Takes up a new rate before the frame at `nowMicros`; `keyframeAnyway` says whether that
    // frame is to be a keyframe in any case.
    void updateBitrate(std::int64_t nowMicros, bool keyframeAnyway) {
        const int wanted = requestedBitrate_.load();
        if (wanted == bitrate_) return;
        if (config_.codec == Codec::h264) {
            // x264 picks up rate changes between frames.
            bitrate_ = wanted;
            applyRate(ctx_.get(), wanted);
            return;
        }
        // x265 cannot change its rate in place: it is reopened, and the new stream starts with a
        // keyframe. Under constant quality a cap the stream stays well below changes nothing, and
        // that keyframe would cost a slow road more than the change saves (adaptation moves the
        // rate every few seconds): the change waits, unless the stream comes near the lower of
        // the two caps, where the cap holds it back or is about to. A lower cap is also taken at
        // a keyframe due anyway, as a bound for the road; a higher one is not, as a reopened
        // encoder starts cold (its first pictures take several times as long, for some half a
        // second), which costs pictures even where the keyframe was coming.
        const bool capMatters = recentBits(nowMicros) * 5 > std::int64_t(std::min(wanted, bitrate_)) * 4;
        if (!capMatters && !(keyframeAnyway && wanted < bitrate_)) return;
        bitrate_ = wanted;  // a reopening that fails is not tried again for this rate
        CodecContextPtr old = std::move(ctx_);
        if (openCodec(wanted) != 0) {
            ctx_ = std::move(old);
            return;
        }
        keyframeOwed_ = true;
    }

    void process(Job& job) {
        const std::int64_t reportedMicros = job.pts.isValid() ? std::max<std::int64_t>(job.pts.toMicros(), 0) : 0;
        // The codec needs rising timestamps whatever the caller hands in.
        const std::int64_t codecPts = std::max(reportedMicros, lastCodecPts_ + 1);
        lastCodecPts_ = codecPts;
        const bool due = job.pts.isValid() && haveKeyframe_ &&
                         reportedMicros - lastKeyframeMicros_ >= VideoEncoder::maxKeyframeInterval().count();
        const bool keyframeAnyway = job.forced || keyframeOwed_ || due || !haveKeyframe_;
        updateBitrate(reportedMicros, keyframeAnyway);
        const bool wantKey = keyframeAnyway || keyframeOwed_;

        bool sent = convert(*job.frame);
        if (sent) {
            frame_->pts = codecPts;
            frame_->pict_type = wantKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
            times_[codecPts] = std::uint64_t(reportedMicros);
            sent = avcodec_send_frame(ctx_.get(), frame_.get()) == 0;
        }
        bool gotKeyframe = false;
        while (sent && avcodec_receive_packet(ctx_.get(), packet_.get()) == 0) {
            std::uint64_t ptsMicros = 0;
            if (auto it = times_.find(packet_->pts); it != times_.end()) ptsMicros = it->second;
            times_.erase(times_.begin(), times_.upper_bound(packet_->pts));
            auto packet = buildPacket(ptsMicros);
            av_packet_unref(packet_.get());
            if (!packet) continue;
            if (!packet->isKeyframe) {
                noteOutput(std::int64_t(packet->ptsMicros), packet->sampleData.size());
            } else {
                gotKeyframe = true;
                haveKeyframe_ = true;
                keyframeOwed_ = false;
                lastKeyframeMicros_ = std::int64_t(packet->ptsMicros);
            }
            if (config_.onPacket) config_.onPacket(std::move(*packet));
        }
        if (wantKey && !gotKeyframe) {
            // The keyframe did not come out: keep asking until one does.
            keyframeOwed_ = true;
            if (job.forced) rearmKeyframe();
        }
    }

    bool convert(const PixelBuffer& picture) {
        if (av_frame_make_writable(frame_.get()) < 0) return false;
        PictureLayout from{picture.width(), picture.height(), AV_PIX_FMT_BGRA, {picture.data()},
                           {static_cast<int>(picture.bytesPerRow())}};
        PictureLayout to{codedWidth(), codedHeight(), AV_PIX_FMT_YUV420P, {}, {}};
        for (int i = 0; i < 3; ++i) {
            to.planes[i] = frame_->data[i];
            to.strides[i] = frame_->linesize[i];
        }
        return converter_.convert(from, to);
    }

    std::optional<VideoPacket> buildPacket(std::uint64_t ptsMicros) {
        VideoPacket packet;
        packet.codec = config_.codec;
        packet.width = config_.width;
        packet.height = config_.height;
        packet.ptsMicros = ptsMicros;
        std::vector<nal::View> sets;
        for (nal::View unit : nal::splitAnnexB({packet_->data, std::size_t(packet_->size)})) {
            if (nal::parameterSetRank(config_.codec, unit) >= 0) {
                sets.push_back(unit);
                continue;
            }
            if (nal::isRandomAccess(config_.codec, unit)) packet.isKeyframe = true;
            nal::appendLengthPrefixed(packet.sampleData, unit);
        }
        if (!sets.empty()) {
            std::stable_sort(sets.begin(), sets.end(), [&](nal::View a, nal::View b) {
                return nal::parameterSetRank(config_.codec, a) < nal::parameterSetRank(config_.codec, b);
            });
            parameterSets_.clear();
            for (nal::View s : sets) parameterSets_.emplace_back(s.begin(), s.end());
        }
        if (packet.isKeyframe) {
            // A keyframe the receiver could not start from is worth nothing.
            if (parameterSets_.empty()) return std::nullopt;
            packet.parameterSets = parameterSets_;
        }
        return packet;
    }

    const SessionConfig config_;
    const std::weak_ptr<EncoderState> state_;

    // Worker-only state.
    CodecContextPtr ctx_;
    std::unique_ptr<AVFrame, FrameDeleter> frame_;
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
    PictureConverter converter_;
    std::map<std::int64_t, std::uint64_t> times_;  // codec timestamp -> reported microseconds
    std::vector<Bytes> parameterSets_;
    std::int64_t lastCodecPts_ = -1;
    std::int64_t lastKeyframeMicros_ = 0;
    std::deque<std::pair<std::int64_t, std::size_t>> recentOutput_;  // frames after keyframes: micros, bytes
    bool haveKeyframe_ = false;
    bool keyframeOwed_ = false;
    int bitrate_ = 0;

    std::atomic<int> requestedBitrate_{0};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

std::chrono::microseconds VideoEncoder::maxKeyframeInterval() {
    static const std::chrono::microseconds interval = [] {
        const std::chrono::microseconds standard = std::chrono::seconds(10);
        const char* setting = std::getenv("QM_VIDEO_KEYFRAME_INTERVAL_S");
        if (!setting || !*setting) return standard;
        char* end = nullptr;
        errno = 0;
        const long seconds = std::strtol(setting, &end, 10);
        if (errno != 0 || *end != '\0' || seconds < 1 || seconds > 3600) {
            std::fprintf(stderr, "QM_VIDEO_KEYFRAME_INTERVAL_S=%s ignored: whole seconds from 1 to 3600\n", setting);
            return standard;
        }
        return std::chrono::microseconds(std::chrono::seconds(seconds));
    }();
    return interval;
}

VideoEncoder::VideoEncoder(int width, int height, std::shared_ptr<EncoderState> state)
    : width_(width), height_(height), state_(std::move(state)) {}

Expected<std::unique_ptr<VideoEncoder>, VideoEncoder::EncoderError> VideoEncoder::create(
    int width, int height, int fps, int bitrate, int maxPendingFrames, Codec codec, PacketHandler onPacket) {
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || fps <= 0 || bitrate <= 0)
        return unexpected(EncoderError{EncoderError::Kind::create, AVERROR(EINVAL)});
    auto state = std::make_shared<EncoderState>();
    state->maxPendingFrames = std::max(maxPendingFrames, 1);
    auto session = std::make_shared<EncoderSession>(SessionConfig{width, height, fps, codec, std::move(onPacket)},
                                                    state);
    if (int status = session->open(bitrate); status != 0)
        return unexpected(EncoderError{EncoderError::Kind::create, status});
    state->session = std::move(session);
    return std::unique_ptr<VideoEncoder>(new VideoEncoder(width, height, std::move(state)));
}

VideoEncoder::~VideoEncoder() { shutdown(); }

Expected<bool, VideoEncoder::EncoderError> VideoEncoder::encode(std::shared_ptr<const PixelBuffer> frame,
                                                              MediaTime pts) {
    if (!frame) return unexpected(EncoderError{EncoderError::Kind::encode, AVERROR(EINVAL)});
    std::shared_ptr<EncoderSession> session;
    bool forced = false;
    {
        std::lock_guard guard(state_->lock);
        if (!state_->session || state_->pendingFrames >= state_->maxPendingFrames) return false;
        ++state_->pendingFrames;
        forced = state_->forceKeyframe;
        state_->forceKeyframe = false;
        session = state_->session;
    }
    ReleaseAction release;
    release.state = state_;
    if (!session->submit(Job{std::move(frame), pts, forced, release})) {
        // The session closed under us: give the slot and the keyframe request back.
        release();
        if (forced) requestKeyframe();
        return false;
    }
    return true;
}

void VideoEncoder::setBitrate(int bitrate) {
    std::shared_ptr<EncoderSession> session;
    {
        std::lock_guard guard(state_->lock);
        session = state_->session;
    }
    if (session && bitrate > 0) session->setBitrate(bitrate);
}

void VideoEncoder::setSlotFreedHandler(std::function<void()> handler) {
    std::lock_guard guard(state_->lock);
    state_->onSlotFreed = std::move(handler);
}

void VideoEncoder::requestKeyframe() {
    std::lock_guard guard(state_->lock);
    state_->forceKeyframe = true;
}

void VideoEncoder::flush() {
    std::shared_ptr<EncoderSession> session;
    {
        std::lock_guard guard(state_->lock);
        session = state_->session;
    }
    if (session) session->completeFrames();
}

void VideoEncoder::shutdown() {
    std::shared_ptr<EncoderSession> session;
    {
        std::lock_guard guard(state_->lock);
        session = std::move(state_->session);
        state_->session.reset();
    }
    if (session) TeardownQueue::shared().post([session = std::move(session)] { session->invalidate(); });
}

}  // namespace qm::media
