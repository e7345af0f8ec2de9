// The PipeWire grabber against streams of a picture source of the test's own on a real PipeWire
// (a session bus, PipeWire and WirePlumber of the test's own; no compositor): a source that agrees
// a picture format and then sends nothing, as some compositors' screen casts do, does not open and
// says why; a source that sends its picture opens at once with it.
#include <gtest/gtest.h>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/capture/pipewire_grabber.h"
#include "tests/support/wayland_session.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int sourceWidth = 320, sourceHeight = 240;

int connectTo(const std::string& runtimeDir) {
    const std::string path = runtimeDir + "/pipewire-0";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path - 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// A video source node on the session's PipeWire: BGRx pictures of one colour in shared memory,
// sent each time the source is told to, or never.
class PictureSource {
public:
    explicit PictureSource(const std::string& runtimeDir) {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("test.source", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        const int fd = connectTo(runtimeDir);
        pw_thread_loop_lock(loop_);
        core_ = fd >= 0 ? pw_context_connect_fd(context_, fd, nullptr, 0) : nullptr;
        if (core_) {
            static const pw_stream_events events = [] {
                pw_stream_events e{};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.param_changed = &PictureSource::paramChanged;
                return e;
            }();
            stream_ = pw_stream_new(core_, "test picture source",
                                    pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                      PW_KEY_MEDIA_CATEGORY, "Capture", nullptr));
            pw_stream_add_listener(stream_, &listener_, &events, this);
            std::uint8_t buffer[512];
            spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
            spa_rectangle size = SPA_RECTANGLE(sourceWidth, sourceHeight);
            spa_fraction rate = SPA_FRACTION(0, 1);
            const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
            pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                              pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                              params, 1);
        }
        pw_thread_loop_unlock(loop_);
    }
    ~PictureSource() {
        pw_thread_loop_lock(loop_);
        if (stream_) {
            spa_hook_remove(&listener_);
            pw_stream_destroy(stream_);
        }
        if (core_) pw_core_disconnect(core_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }

    // The node's id once PipeWire has made it; 0 before.
    std::uint32_t node() {
        pw_thread_loop_lock(loop_);
        const auto id = stream_ ? pw_stream_get_node_id(stream_) : PW_ID_ANY;
        pw_thread_loop_unlock(loop_);
        return id == PW_ID_ANY ? 0 : id;
    }

    // Sends one picture of that colour (0xRRGGBB) where a consumer takes them; false while none does.
    bool send(std::uint32_t rgb) {
        pw_thread_loop_lock(loop_);
        bool sent = false;
        if (pw_buffer* b = stream_ ? pw_stream_dequeue_buffer(stream_) : nullptr) {
            spa_data& d = b->buffer->datas[0];
            if (d.data && d.chunk && d.maxsize >= std::uint32_t(sourceWidth * sourceHeight * 4)) {
                auto* pixels = static_cast<std::uint32_t*>(d.data);
                for (int i = 0; i < sourceWidth * sourceHeight; ++i) pixels[i] = rgb;
                d.chunk->offset = 0;
                d.chunk->stride = sourceWidth * 4;
                d.chunk->size = sourceWidth * sourceHeight * 4;
                sent = true;
            }
            pw_stream_queue_buffer(stream_, b);
            pw_stream_trigger_process(stream_);

        }
        pw_thread_loop_unlock(loop_);
        return sent;
    }

private:
    static void paramChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<PictureSource*>(data);
        if (id != SPA_PARAM_Format || !param) return;
        std::uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_Int(4),
            SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(sourceWidth * sourceHeight * 4),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(sourceWidth * 4), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)))};
        pw_stream_update_params(self->stream_, params, 1);
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
};

TEST(PipeWireGrabber, AStreamWithoutPicturesDoesNotOpenAndOneWithAPictureDoes) {
    WaylandSession::Options options;
    options.compositor = false;
    WaylandSession session(options);
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    std::string problem;
    auto connection = platform_capture::PipeWireConnection::open(connectTo(session.runtimeDir()), &problem);
    ASSERT_TRUE(connection) << problem;

    PictureSource silent(session.runtimeDir());
    std::uint32_t node = 0;
    for (const auto until = Clock::now() + 10s; !node && Clock::now() < until; std::this_thread::sleep_for(50ms))
        node = silent.node();
    ASSERT_NE(node, 0u);
    platform_capture::PipeWireTarget target;
    target.node = node;
    target.startLimit = 10s;  // WirePlumber links the stream once it is up
    target.pictureLimit = 1500ms;
    const auto began = Clock::now();
    auto opened = platform_capture::openPipeWireGrabber(connection, target);
    EXPECT_FALSE(opened.grabber);
    EXPECT_EQ(opened.error, platform_capture::OpenError::unsupported);
    EXPECT_NE(opened.detail.find("agreed a picture format but brought no picture in 1.5 s"), std::string::npos)
        << opened.detail;
    EXPECT_LT(Clock::now() - began, 10s);

    // The next capture of the node starts a stream of its own, and opens once a picture comes.
    std::atomic<bool> done{false};
    std::thread sending([&] {
        while (!done) {
            silent.send(0x2050c0);
            std::this_thread::sleep_for(50ms);
        }
    });
    target.pictureLimit = 5s;
    auto again = platform_capture::openPipeWireGrabber(connection, target);
    ASSERT_TRUE(again.grabber) << again.detail;
    EXPECT_EQ(again.grabber->width(), sourceWidth);
    EXPECT_EQ(again.grabber->height(), sourceHeight);
    std::vector<std::uint8_t> picture(std::size_t(sourceWidth) * sourceHeight * 4);
    EXPECT_EQ(again.grabber->grab(picture.data(), std::size_t(sourceWidth) * 4), platform_capture::GrabOutcome::frame);
    EXPECT_EQ(picture[0], 0xc0);
    EXPECT_EQ(picture[1], 0x50);
    EXPECT_EQ(picture[2], 0x20);
    done = true;
    sending.join();
}

}  // namespace
}  // namespace qm::test
