/*
 * Copies a wlroots compositor's output into shared memory again and again, converts each copy to
 * YUV420P and encodes it. The work goes round in a ring on one thread: request asks for a frame,
 * the compositor describes the buffer it needs, copy hands one over, and onReady encodes the
 * pixels and calls request again. The constructor binds the compositor's globals on the caller's
 * thread and starts the capture thread last. The destructor wakes that thread through an eventfd
 * and joins it before it releases anything.
 */
#include "bench/host/glass_to_glass/bare_screencopy.h"

#include "bench/support/bare_video_encode.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace qm::bench {

// Once the thread runs, the Wayland objects, pixels and encoder are its own until the join; other
// threads read only the atomics and, under the mutex, the problem text.
struct BareScreencopy::Impl {
    UnitHandler onUnit;
    int width = 0, height = 0;
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_shm* shm = nullptr;
    wl_output* output = nullptr;
    zwlr_screencopy_manager_v1* manager = nullptr;
    zwlr_screencopy_frame_v1* frame = nullptr;
    // One buffer: the compositor fills it, this thread reads it before asking for the next copy.
    wl_buffer* buffer = nullptr;
    std::uint8_t* pixels = nullptr;
    std::size_t size = 0;
    std::uint32_t format = 0, bufferWidth = 0, bufferHeight = 0, stride = 0;
    // Whether the current frame has offered a format we can read; request resets it for each
    // frame.
    bool offered = false;
    AVCodecContext* encoder = nullptr;
    AVFrame* picture = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* sws = nullptr;
    std::int64_t firstPts = -1;
    KeyframeClock keyframes;
    std::atomic<long long> copied{0};
    std::atomic<clockid_t> threadClock{clockid_t(-1)};
    int stopFd = -1;
    std::thread thread;
    mutable std::mutex mutex;
    std::string problem;

    void fail(std::string why) {
        std::lock_guard lock(mutex);
        if (problem.empty()) problem = std::move(why);
    }

    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto& i = *static_cast<Impl*>(data);
        const std::string kind = interface;
        if (kind == wl_shm_interface.name) i.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        // The first output announced is the one captured; later ones are passed over.
        if (kind == wl_output_interface.name && !i.output)
            i.output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
        // Bound at the compositor's version but at most 3, the newest whose events the listener in
        // request handles: a compositor with version 2 gives 2, and binding above what it offers
        // would be a protocol error.
        if (kind == zwlr_screencopy_manager_v1_interface.name)
            i.manager = static_cast<zwlr_screencopy_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, std::min(version, 3u)));
    }
    // Does nothing, but the listener needs an entry here: libwayland aborts on an event whose
    // handler is null.
    static void globalRemove(void*, wl_registry*, uint32_t) {}

    void request() {
        static const zwlr_screencopy_frame_v1_listener listener = {&Impl::onBuffer, &Impl::onFlags,   &Impl::onReady,
                                                                   &Impl::onFailed, &Impl::onDamage,  &Impl::onDmabuf,
                                                                   &Impl::onBufferDone};
        offered = false;
        // The 1 asks for the pointer to be drawn into the copy.
        frame = zwlr_screencopy_manager_v1_capture_output(manager, 1, output);
        zwlr_screencopy_frame_v1_add_listener(frame, &listener, this);
    }
    // Takes the first offer in one of two 32-bit formats. On a little-endian machine both lie in
    // memory as B, G, R and a fourth byte, which is why copy can set up the scaler for BGR0 in
    // either case.
    static void onBuffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height,
                         uint32_t stride) {
        auto& i = *static_cast<Impl*>(data);
        if (i.offered || (format != WL_SHM_FORMAT_XRGB8888 && format != WL_SHM_FORMAT_ARGB8888)) return;
        i.offered = true;
        i.format = format;
        i.bufferWidth = width;
        i.bufferHeight = height;
        i.stride = stride;
        // Before version 3 there is no buffer-done event, so the offer itself has to start the
        // copy; from 3 on onBufferDone does, after all offers are in.
        if (zwlr_screencopy_manager_v1_get_version(i.manager) < 3) i.copy();
    }
    static void onBufferDone(void* data, zwlr_screencopy_frame_v1*) { static_cast<Impl*>(data)->copy(); }
    static void onFlags(void*, zwlr_screencopy_frame_v1*, uint32_t) {}
    static void onDamage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
    static void onDmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
    // Nothing is requested after this, so the ring ends here; the thread keeps waiting until it is
    // told to stop.
    static void onFailed(void* data, zwlr_screencopy_frame_v1*) { static_cast<Impl*>(data)->fail("a copy failed"); }
    static void onReady(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
        auto& i = *static_cast<Impl*>(data);
        zwlr_screencopy_frame_v1_destroy(i.frame);
        i.frame = nullptr;
        // A frame object serves for one copy, hence a new request each time. The encode has to
        // come first: there is a single buffer, and the next copy would write over the pixels
        // while they are read.
        i.encode();
        i.request();
    }

    void copy() {
        if (!offered) {
            fail("no shared-memory format offered");
            return;
        }
        // Made on the first copy and used again for the later ones. With a stride of 7680 and 1080
        // rows it takes 8,294,400 bytes.
        if (!buffer) {
            size = std::size_t(stride) * bufferHeight;
            const int fd = memfd_create("bare-screencopy", MFD_CLOEXEC);
            if (fd < 0 || ftruncate(fd, off_t(size)) < 0) {
                fail("no shared memory");
                return;
            }
            pixels = static_cast<std::uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            wl_shm_pool* pool = wl_shm_create_pool(shm, fd, int32_t(size));
            buffer = wl_shm_pool_create_buffer(pool, 0, int32_t(bufferWidth), int32_t(bufferHeight), int32_t(stride), format);
            // The buffer keeps the pool's memory alive, and our mapping outlasts the descriptor,
            // so both can go at once.
            wl_shm_pool_destroy(pool);
            ::close(fd);
            sws = sws_getContext(int(bufferWidth), int(bufferHeight), AV_PIX_FMT_BGR0, width, height, AV_PIX_FMT_YUV420P,
                                 SWS_BILINEAR, nullptr, nullptr, nullptr);
        }
        // The compositor holds this copy back until something on the output changes, so a still
        // screen yields no pictures and the ring doesn't spin.
        zwlr_screencopy_frame_v1_copy_with_damage(frame, buffer);
    }

    void encode() {
        if (!sws || !encoder) return;
        const std::uint8_t* source[1] = {pixels};
        const int strides[1] = {int(stride)};
        av_frame_make_writable(picture);
        sws_scale(sws, source, strides, 0, int(bufferHeight), picture->data, picture->linesize);
        ++copied;
        const auto now =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
        if (firstPts < 0) firstPts = now;
        // Microseconds since the first picture, by the clock, because copies come at uneven times.
        picture->pts = now - firstPts;
        keyframes.prepare(picture);
        avcodec_send_frame(encoder, picture);
        // Drains whatever the encoder has ready, which may be nothing; onUnit runs on this thread
        // and its bytes are gone once it returns.
        while (avcodec_receive_packet(encoder, packet) == 0) {
            keyframes.saw(packet);
            if (onUnit) onUnit(packet->data, std::size_t(packet->size));
            av_packet_unref(packet);
        }
    }

    // The handlers run inside the dispatch calls here, so a slow encode or onUnit delays the
    // reading of further events.
    void run() {
        clockid_t id;
        if (pthread_getcpuclockid(pthread_self(), &id) == 0) threadClock = id;
        request();
        const int fd = wl_display_get_fd(display);
        for (;;) {
            while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
            // Sends what request and copy have queued; without it the poll could wait for an
            // answer to a request the compositor never got.
            wl_display_flush(display);
            // Waits with no time limit, so only the compositor or stopFd ends the wait.
            pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (fds[1].revents) {
                // A prepared read must be either carried out or cancelled before the thread
                // leaves.
                wl_display_cancel_read(display);
                return;
            }
            if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) {
                fail("the compositor closed the connection");
                return;
            }
        }
    }
};

BareScreencopy::BareScreencopy(const std::string& display, bool h264, int width, int height, UnitHandler onUnit)
    : impl_(std::make_unique<Impl>()) {
    auto& i = *impl_;
    i.onUnit = std::move(onUnit);
    i.width = width;
    i.height = height;
    i.encoder = openBareEncoder(h264, width, height, 60, 12'000'000);
    if (!i.encoder) {
        i.fail("the encoder could not be opened");
        return;
    }
    i.picture = av_frame_alloc();
    i.picture->format = AV_PIX_FMT_YUV420P;
    i.picture->width = width;
    i.picture->height = height;
    av_frame_get_buffer(i.picture, 0);
    i.packet = av_packet_alloc();
    i.display = wl_display_connect(display.c_str());
    if (!i.display) {
        i.fail("no compositor at " + display);
        return;
    }
    // libwayland keeps the pointer to this table, so it is static.
    static const wl_registry_listener listener = {&Impl::global, &Impl::globalRemove};
    i.registry = wl_display_get_registry(i.display);
    wl_registry_add_listener(i.registry, &listener, &i);
    // After one round trip the globals present at the start have been announced, so a null below
    // means that the compositor lacks that one.
    wl_display_roundtrip(i.display);
    if (!i.shm || !i.output || !i.manager) {
        i.fail("the compositor offers no screen copy");
        return;
    }
    i.stopFd = eventfd(0, EFD_CLOEXEC);
    // Started last, when all that run uses is in place. The reference stays good because Impl is
    // on the heap and is freed only after the join.
    i.thread = std::thread([&i] { i.run(); });
}

BareScreencopy::~BareScreencopy() {
    auto& i = *impl_;
    if (i.thread.joinable()) {
        // An eventfd takes writes of 8 bytes; a count above zero makes it readable, which ends the
        // poll in run.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(i.stopFd, &one, sizeof one);
        i.thread.join();
    }
    if (i.stopFd >= 0) ::close(i.stopFd);
    // The Wayland objects go before the connection they belong to. The null checks cover a
    // constructor that returned early.
    if (i.frame) zwlr_screencopy_frame_v1_destroy(i.frame);
    if (i.buffer) wl_buffer_destroy(i.buffer);
    if (i.pixels) munmap(i.pixels, i.size);
    if (i.manager) zwlr_screencopy_manager_v1_destroy(i.manager);
    if (i.output) wl_output_destroy(i.output);
    if (i.shm) wl_shm_destroy(i.shm);
    if (i.registry) wl_registry_destroy(i.registry);
    if (i.display) wl_display_disconnect(i.display);
    sws_freeContext(i.sws);
    av_packet_free(&i.packet);
    av_frame_free(&i.picture);
    avcodec_free_context(&i.encoder);
}

std::string BareScreencopy::problem() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->problem;
}

double BareScreencopy::cpuSeconds() const {
    const clockid_t id = impl_->threadClock.load();
    timespec t{};
    // Gives 0 until the thread has stored its clock, or when the clock can't be read.
    if (id == clockid_t(-1) || clock_gettime(id, &t) != 0) return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

long long BareScreencopy::pictures() const { return impl_->copied.load(); }

}  // namespace qm::bench
