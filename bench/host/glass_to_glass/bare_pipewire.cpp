/*
 * Takes raw pictures from a PipeWire video stream, converts the newest one waiting to YUV420P,
 * encodes it and hands each packet to a callback. The constructor opens the encoder first, then
 * starts a thread loop and, under that loop's lock, connects the stream. From then on the stream's
 * callbacks use the format, scaler, frame and encoder without a lock, so no other thread may touch
 * them while the loop runs. Other threads read only two atomics and the problem text, which has a
 * mutex. The destructor ends the stream and the loop before it frees what the callbacks use.
 */
#include "bench/host/glass_to_glass/bare_pipewire.h"

#include "bench/support/bare_video_encode.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

namespace qm::bench {

namespace {

// The x formats become the FFmpeg formats with a padding byte, so that byte is never read as
// alpha. The four cases match the formats the constructor offers; for another one the answer is
// AV_PIX_FMT_NONE, which makes paramChanged ignore the format.
AVPixelFormat pixelFormat(std::uint32_t spa) {
    switch (spa) {
        case SPA_VIDEO_FORMAT_BGRx: return AV_PIX_FMT_BGR0;
        case SPA_VIDEO_FORMAT_BGRA: return AV_PIX_FMT_BGRA;
        case SPA_VIDEO_FORMAT_RGBx: return AV_PIX_FMT_RGB0;
        case SPA_VIDEO_FORMAT_RGBA: return AV_PIX_FMT_RGBA;
        default: return AV_PIX_FMT_NONE;
    }
}

// A connection to the PipeWire socket of a session whose runtime folder is not ours.
int connectSocket(const std::string& runtimeDir) {
    const std::string path = runtimeDir + "/pipewire-0";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero has to fit as well: with Linux's 108-byte sun_path, a path of 107
    // characters passes and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// PipeWire gets this object's address as the callbacks' data, so it must not move while the stream
// lives; the unique_ptr in BarePipeWire keeps it in place.
struct BarePipeWire::Impl {
    UnitHandler onUnit;
    bool h264 = false;
    int width = 0, height = 0;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    // The stream's side of the conversion: its size may differ from width and height, which are
    // the encoder's, and the scaler bridges the two.
    spa_video_info_raw format{};
    bool haveFormat = false;
    AVCodecContext* encoder = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* sws = nullptr;
    std::int64_t firstPts = -1;
    KeyframeClock keyframes;
    std::atomic<long long> pictures{0};
    // -1 until the first process call, since the loop thread has to look up its own clock.
    std::atomic<clockid_t> loopClock{clockid_t(-1)};
    mutable std::mutex mutex;
    std::string problem;

    // The first reason is kept and later ones are dropped, as they may only follow from it.
    void fail(std::string why) {
        std::lock_guard lock(mutex);
        if (problem.empty()) problem = std::move(why);
    }

    // A null param (the format was cleared) leaves the last format and scaler as they are.
    static void paramChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        if (!param || id != SPA_PARAM_Format) return;
        std::uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
            mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0 || pixelFormat(info.format) == AV_PIX_FMT_NONE) return;
        self->format = info;
        self->haveFormat = true;
        // Freeing null does nothing, so the first format and a renegotiated one take the same
        // path.
        sws_freeContext(self->sws);
        self->sws = sws_getContext(int(info.size.width), int(info.size.height), pixelFormat(info.format), self->width,
                                   self->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        std::uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        // The data types are a bit mask. Only memfd and plain memory are accepted, because process
        // reads the pixels through a CPU pointer.
        const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))))};
        pw_stream_update_params(self->stream, params, 1);
    }

    static void process(void* data) {
        auto* self = static_cast<Impl*>(data);
        if (self->loopClock.load() == clockid_t(-1)) {
            clockid_t id;
            if (pthread_getcpuclockid(pthread_self(), &id) == 0) self->loopClock = id;
        }
        pw_buffer* newest = nullptr;
        // Empties the queue and keeps only the newest picture, so a slow encode adds no backlog.
        // With three waiting, the first goes back when the second is seen, the second when the
        // third is, and the third is encoded.
        while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
            const spa_data& d = b->buffer->datas[0];
            // A buffer with no mapped memory or no bytes holds no picture; it goes back without
            // displacing one already kept.
            if (!d.data || !d.chunk || d.chunk->size == 0) {
                pw_stream_queue_buffer(self->stream, b);
                continue;
            }
            if (newest) pw_stream_queue_buffer(self->stream, newest);
            newest = b;
        }
        if (!newest) return;
        if (self->haveFormat && self->sws && self->encoder) {
            const spa_data& d = newest->buffer->datas[0];
            // Without a stride from the producer the rows are taken as tightly packed at 4 bytes a
            // pixel: 1920 pixels give 7680 bytes.
            const int stride = d.chunk->stride > 0 ? d.chunk->stride : int(self->format.size.width) * 4;
            const std::uint8_t* source[1] = {static_cast<const std::uint8_t*>(d.data) + d.chunk->offset};
            const int strides[1] = {stride};
            av_frame_make_writable(self->frame);
            sws_scale(self->sws, source, strides, 0, int(self->format.size.height), self->frame->data,
                      self->frame->linesize);
        }
        // The pixels are in our own frame by now, so the buffer goes back before the encoder runs,
        // and also when nothing could be converted.
        pw_stream_queue_buffer(self->stream, newest);
        if (!self->haveFormat || !self->sws || !self->encoder) return;
        ++self->pictures;
        const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
        if (self->firstPts < 0) self->firstPts = now;
        // Microseconds since the first picture, taken from the clock on arrival and not from a
        // count, so gaps in the cast stay visible in the timestamps.
        self->frame->pts = now - self->firstPts;
        self->keyframes.prepare(self->frame);
        avcodec_send_frame(self->encoder, self->frame);
        // One picture may yield no packet or several. The bytes are valid only during the onUnit
        // call, since the packet is released right after it.
        while (avcodec_receive_packet(self->encoder, self->packet) == 0) {
            self->keyframes.saw(self->packet);
            if (self->onUnit) self->onUnit(self->packet->data, std::size_t(self->packet->size));
            av_packet_unref(self->packet);
        }
    }

    static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        if (state == PW_STREAM_STATE_ERROR) static_cast<Impl*>(data)->fail(std::string("stream: ") + (error ? error : "error"));
    }
};

BarePipeWire::BarePipeWire(int fd, const std::string& runtimeDir, std::uint32_t node, bool h264, int width,
                           int height, UnitHandler onUnit, int bitrate)
    : impl_(std::make_unique<Impl>()) {
    auto& i = *impl_;
    i.onUnit = std::move(onUnit);
    i.h264 = h264;
    i.width = width;
    i.height = height;
    i.encoder = openBareEncoder(h264, width, height, 60, bitrate);
    if (!i.encoder) {
        // The descriptor is ours from the call on, so it is closed on this early return too.
        if (fd >= 0) ::close(fd);
        i.fail("the encoder could not be opened");
        return;
    }
    i.frame = av_frame_alloc();
    i.frame->format = AV_PIX_FMT_YUV420P;
    i.frame->width = width;
    i.frame->height = height;
    av_frame_get_buffer(i.frame, 0);
    i.packet = av_packet_alloc();

    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
    if (fd < 0) fd = connectSocket(runtimeDir);
    if (fd < 0) {
        i.fail("no PipeWire socket in " + runtimeDir);
        return;
    }
    i.loop = pw_thread_loop_new("bare.pw", nullptr);
    i.context = pw_context_new(pw_thread_loop_get_loop(i.loop), nullptr, 0);
    if (pw_thread_loop_start(i.loop) < 0) {
        ::close(fd);
        i.fail("the PipeWire loop did not start");
        return;
    }
    // PipeWire keeps a pointer to this table and no copy, so it has to outlive the stream; hence
    // static.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &Impl::stateChanged;
        e.param_changed = &Impl::paramChanged;
        e.process = &Impl::process;
        return e;
    }();
    // The loop thread is already running, so the calls that set up the connection and stream need
    // its lock.
    pw_thread_loop_lock(i.loop);
    // The connection takes over the descriptor and closes it itself, on failure too.
    i.core = pw_context_connect_fd(i.context, fd, nullptr, 0);
    if (i.core) {
        i.stream = pw_stream_new(i.core, "bare glass to glass",
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                   PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        pw_stream_add_listener(i.stream, &i.listener, &events, &i);
        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_rectangle defaultSize = SPA_RECTANGLE(std::uint32_t(width), std::uint32_t(height)),
                      minSize = SPA_RECTANGLE(1, 1), maxSize = SPA_RECTANGLE(16384, 16384);
        // A lowest rate of 0/1 admits casts of variable rate, which send a picture only when
        // something changes.
        spa_fraction defaultRate = SPA_FRACTION(60, 1), minRate = SPA_FRACTION(0, 1), maxRate = SPA_FRACTION(1000, 1);
        // The first entry of an enum choice is its default, so BGRx stands twice: five values for
        // four formats.
        const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                   SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate)))};
        // MAP_BUFFERS has the stream map the memory, which gives process its data pointer.
        if (pw_stream_connect(i.stream, PW_DIRECTION_INPUT, node,
                              pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1) < 0)
            i.fail("PipeWire refused the stream");
    } else {
        i.fail("PipeWire refused the connection");
    }
    pw_thread_loop_unlock(i.loop);
}

BarePipeWire::~BarePipeWire() {
    auto& i = *impl_;
    if (i.loop) {
        // Stream and core are taken down under the lock, which must be released before the stop:
        // stopping joins the loop thread, and that thread needs the lock to finish.
        pw_thread_loop_lock(i.loop);
        if (i.stream) {
            spa_hook_remove(&i.listener);
            pw_stream_destroy(i.stream);
        }
        if (i.core) pw_core_disconnect(i.core);
        pw_thread_loop_unlock(i.loop);
        pw_thread_loop_stop(i.loop);
    }
    if (i.context) pw_context_destroy(i.context);
    if (i.loop) pw_thread_loop_destroy(i.loop);
    // No callback can run any more. These calls accept null, so an object whose constructor
    // returned early is cleaned up the same way.
    sws_freeContext(i.sws);
    av_packet_free(&i.packet);
    av_frame_free(&i.frame);
    avcodec_free_context(&i.encoder);
}

std::string BarePipeWire::problem() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->problem;
}

double BarePipeWire::cpuSeconds() const {
    const clockid_t id = impl_->loopClock.load();
    timespec t{};
    // Gives 0 before the first process call and whenever the clock can't be read.
    if (id == clockid_t(-1) || clock_gettime(id, &t) != 0) return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

long long BarePipeWire::pictures() const { return impl_->pictures.load(); }

}  // namespace qm::bench
