// The PipeWire grabber against streams of a picture source of the test's own on a real PipeWire
// (a session bus, PipeWire and WirePlumber of the test's own; no compositor): a source that agrees
// a picture format and then sends nothing, as some compositors' screen casts do, does not open and
// says why; a source that sends its picture opens at once with it.
#include <gtest/gtest.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/capture/pipewire_grabber.h"
#include "platform/capture/shared_picture.h"
#include "tests/support/wayland_session.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int sourceWidth = 320, sourceHeight = 240;

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms))
        if (done()) return true;
    return done();
}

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

// A video source node on the session's PipeWire: BGRx pictures of one colour in memory files of
// its own (as mutter makes them), sent each time the source is told to, or never.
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
                e.add_buffer = &PictureSource::addBuffer;
                e.remove_buffer = &PictureSource::removeBuffer;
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
                              pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS),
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

    // Sends one picture of that colour (0xRRGGBB) where a consumer takes them; false while none
    // does. `damaged`: what the damage metadata says changed (none: everything, no word of it).
    bool send(std::uint32_t rgb, std::optional<std::vector<spa_region>> damaged = std::nullopt) {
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
            if (auto* meta = spa_buffer_find_meta(b->buffer, SPA_META_VideoDamage)) {
                auto* regions = static_cast<spa_meta_region*>(meta->data);
                const std::size_t room = meta->size / sizeof(spa_meta_region);
                const std::vector<spa_region> all{{{0, 0}, {sourceWidth, sourceHeight}}};
                const auto& told = damaged ? *damaged : all;
                std::size_t i = 0;
                for (; i < told.size() && i < room; ++i) regions[i].region = told[i];
                if (i < room) regions[i].region = spa_region{};  // the end of the list
            }
            pw_stream_queue_buffer(stream_, b);
            pw_stream_trigger_process(stream_);

        }
        pw_thread_loop_unlock(loop_);
        return sent;
    }

private:
    static void addBuffer(void*, pw_buffer* buffer) {
        spa_data& d = buffer->buffer->datas[0];
        const std::uint32_t size = sourceWidth * sourceHeight * 4;
        const int fd = ::memfd_create("test-picture", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, size) != 0) return;
        void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (at == MAP_FAILED) return;
        d.type = SPA_DATA_MemFd;
        d.flags = SPA_DATA_FLAG_READWRITE;
        d.fd = fd;
        d.mapoffset = 0;
        d.maxsize = size;
        d.data = at;
    }
    static void removeBuffer(void*, pw_buffer* buffer) {
        spa_data& d = buffer->buffer->datas[0];
        if (d.type != SPA_DATA_MemFd || !d.data) return;
        ::munmap(d.data, d.maxsize);
        ::close(int(d.fd));
    }

    static void paramChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<PictureSource*>(data);
        if (id != SPA_PARAM_Format || !param) return;
        std::uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[2] = {
            static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_Int(4),
                SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
                SPA_POD_Int(sourceWidth * sourceHeight * 4), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(sourceWidth * 4),
                SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))),
            static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
                SPA_PARAM_META_size,
                SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region) * 4), int(sizeof(spa_meta_region)),
                                         int(sizeof(spa_meta_region) * 16))))};
        pw_stream_update_params(self->stream_, params, 2);
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
};

// Where a compositor's chunk says the picture lies, taken only when every row lies inside it.
TEST(SharedPicture, RowsAreFoundOnlyWhereTheyLieWhole) {
    using platform_capture::wholePicture;
    const std::uint32_t frame = 320 * 240 * 4;
    const struct {
        std::uint32_t offset, size;
        std::int32_t stride;
        std::uint32_t maxSize;
        int formatWidth;
        std::optional<std::size_t> offsetFound, strideFound;
    } cases[] = {
        {0, frame, 1280, frame, 320, 0, 1280},                        // tightly packed
        {0, frame, 0, frame, 320, 0, 1280},                           // no stride: the format's width
        {64, 336 * 240 * 4, 1344, 336 * 240 * 4 + 64, 320, 64, 1344},  // padded rows after a header
        {0, 336 * 239 * 4 + 1280, 1344, frame * 2, 320, 0, 1344},     // the last row holds only the picture
        {0, frame - 1, 1280, frame, 320, std::nullopt, std::nullopt},  // one byte short
        {16, frame, 1280, frame, 320, std::nullopt, std::nullopt},     // the buffer ends first
        {frame + 1, frame, 1280, frame, 320, std::nullopt, std::nullopt},
        {0, frame, 1276, frame, 320, std::nullopt, std::nullopt},      // rows narrower than the picture
        {0, frame, 0, frame, 318, std::nullopt, std::nullopt},         // a format narrower than asked
    };
    for (const auto& c : cases) {
        const auto rows = wholePicture(c.offset, c.size, c.stride, c.maxSize, 320, 240, c.formatWidth);
        ASSERT_EQ(rows.has_value(), c.offsetFound.has_value()) << c.offset << " " << c.size << " " << c.stride;
        if (!rows) continue;
        EXPECT_EQ(rows->offset, *c.offsetFound);
        EXPECT_EQ(rows->stride, *c.strideFound);
    }
}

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

// What the compositor's memory holds is lent rather than copied: the lent picture stays as it
// was while the compositor sends newer ones, goes back once let go (the compositor does not run
// out of buffers however long the capture runs), and stays readable after the source, the
// stream and its connection are gone. A picture whose damage metadata names nothing is no change.
TEST(PipeWireGrabber, PicturesAreLentUntilLetGoAndUndamagedOnesAreNoChange) {
    WaylandSession::Options options;
    options.compositor = false;
    WaylandSession session(options);
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    std::string problem;
    auto connection = platform_capture::PipeWireConnection::open(connectTo(session.runtimeDir()), &problem);
    ASSERT_TRUE(connection) << problem;
    auto owned = std::make_unique<PictureSource>(session.runtimeDir());
    auto& source = *owned;
    std::uint32_t node = 0;
    for (const auto until = Clock::now() + 10s; !node && Clock::now() < until; std::this_thread::sleep_for(50ms))
        node = source.node();
    ASSERT_NE(node, 0u);
    std::atomic<std::uint32_t> colour{0x2050c0};
    std::atomic<bool> done{false};
    std::thread sending([&] {  // until the first picture is taken
        while (!done) {
            source.send(colour);
            std::this_thread::sleep_for(20ms);
        }
    });
    platform_capture::PipeWireTarget target;
    target.node = node;
    target.startLimit = 10s;
    target.showsCursor = false;
    auto opened = platform_capture::openPipeWireGrabber(connection, target);
    done = true;
    sending.join();
    ASSERT_TRUE(opened.grabber) << opened.detail;
    auto& grabber = *opened.grabber;
    const auto pixelOf = [](const std::uint8_t* p) { return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0]; };
    std::vector<std::uint8_t> copy(std::size_t(sourceWidth) * sourceHeight * 4, 0);
    const auto take = [&](platform_capture::LentPicture& lent, std::chrono::milliseconds limit) {
        for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
            grabber.hasChange();
            const auto outcome = grabber.grabOrLend(copy.data(), std::size_t(sourceWidth) * 4, lent);
            if (outcome != platform_capture::GrabOutcome::idle) return outcome;
        }
        return platform_capture::GrabOutcome::idle;
    };

    platform_capture::LentPicture first;
    ASSERT_EQ(take(first, 2s), platform_capture::GrabOutcome::frame);
    ASSERT_TRUE(first.data) << "the picture was copied, not lent";
    EXPECT_EQ(copy[0], 0) << "a lent picture is not copied";
    EXPECT_EQ(pixelOf(first.data), 0x2050c0u);
    EXPECT_EQ(pixelOf(first.data + (std::size_t(sourceHeight - 1) * first.bytesPerRow) + (sourceWidth - 1) * 4), 0x2050c0u);

    // Newer pictures come and are lent in turn; the first stays as it was.
    std::uint32_t last = 0;
    for (int i = 0; i < 12; ++i) {
        last = 0x20a000u + std::uint32_t(i);
        ASSERT_TRUE(within(2s, [&] { return source.send(last); })) << "the source ran out of buffers at " << i;
        platform_capture::LentPicture next;
        ASSERT_EQ(take(next, 2s), platform_capture::GrabOutcome::frame) << i;
        ASSERT_TRUE(next.data);
        EXPECT_EQ(pixelOf(next.data), last);
    }
    EXPECT_EQ(pixelOf(first.data), 0x2050c0u) << "a lent picture changed under its holder";

    // Damage metadata naming nothing: no change. Naming a part: a picture.
    ASSERT_TRUE(within(2s, [&] { return source.send(0x111111, std::vector<spa_region>{}); }));
    platform_capture::LentPicture none;
    EXPECT_EQ(take(none, 300ms), platform_capture::GrabOutcome::idle);
    ASSERT_TRUE(within(2s, [&] { return source.send(0x222222, std::vector<spa_region>{{{8, 8}, {16, 16}}}); }));
    platform_capture::LentPicture part;
    ASSERT_EQ(take(part, 2s), platform_capture::GrabOutcome::frame);
    EXPECT_EQ(pixelOf(part.data), 0x222222u);

    // The source goes (PipeWire drops the stream's buffers), then the grabber and its
    // connection: what was lent can still be read, and let go.
    owned.reset();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(pixelOf(first.data), 0x2050c0u);
    opened.grabber.reset();
    connection.reset();
    EXPECT_EQ(pixelOf(first.data), 0x2050c0u);
    EXPECT_EQ(pixelOf(part.data), 0x222222u);
    first = {};
    part = {};
}

}  // namespace
}  // namespace qm::test
