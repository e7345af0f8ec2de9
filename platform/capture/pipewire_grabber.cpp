// The stream's callbacks run on the connection's loop thread with the loop lock held; the stream
// keeps the newest buffer that holds a picture dequeued (giving the one before back), so a grab
// copies straight from the compositor's shared memory under the stream's own mutex. A picture
// that needs nothing done to it is lent instead: the buffer stays dequeued until the last holder
// lets it go, and it is read through a mapping of the memory file of our own, which outlives
// PipeWire's (the stream may drop its buffers while a picture is still being encoded).
// Lock order: the loop lock before the stream's mutex; a lend's release takes them one after the
// other, never both.
#include "platform/capture/pipewire_grabber.h"

#include "platform/capture/cursor_blend.h"
#include "platform/capture/shared_source_grabber.h"
#include "platform/capture/shared_picture.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace qm::platform_capture {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t cursorMetaSize(int width, int height) {
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + std::size_t(width) * std::size_t(height) * 4;
}

void initPipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

bool swapsRedBlue(std::uint32_t format) {
    return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
}

bool knownFormat(std::uint32_t format) {
    return format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_BGRA || format == SPA_VIDEO_FORMAT_RGBx ||
           format == SPA_VIDEO_FORMAT_RGBA;
}

}  // namespace

struct PipeWireConnection::Impl {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    std::atomic<bool> broken{false};
    // The streams being read, by node (NodeStream, below).
    std::mutex streamsMutex;
    std::map<std::uint32_t, std::weak_ptr<void>> streams;

    static void coreError(void* data, std::uint32_t id, int, int, const char*) {
        if (id == PW_ID_CORE) static_cast<Impl*>(data)->broken = true;
    }
};

namespace {
const pw_core_events coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = &PipeWireConnection::Impl::coreError;
    return events;
}();
}  // namespace

PipeWireConnection::PipeWireConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<PipeWireConnection> PipeWireConnection::open(int fd, std::string* problem) {
    if (fd < 0) {
        if (problem) *problem = "no PipeWire connection";
        return nullptr;
    }
    return connect(fd, problem);
}

std::shared_ptr<PipeWireConnection> PipeWireConnection::openDaemon(std::string* problem) {
    return connect(-1, problem);
}

std::shared_ptr<PipeWireConnection> PipeWireConnection::connect(int fd, std::string* problem) {
    const bool portal = fd >= 0;
    const auto fail = [&](const char* why) -> std::shared_ptr<PipeWireConnection> {
        if (fd >= 0) ::close(fd);
        if (problem) *problem = why;
        return nullptr;
    };
    initPipeWire();
    auto impl = std::make_unique<Impl>();
    impl->loop = pw_thread_loop_new("quillmere.pw", nullptr);
    if (!impl->loop) return fail("cannot make a PipeWire loop");
    impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
    std::shared_ptr<PipeWireConnection> connection(new PipeWireConnection(std::move(impl)));
    auto& i = *connection->impl_;
    if (!i.context) return fail("cannot make a PipeWire context");
    if (pw_thread_loop_start(i.loop) < 0) return fail("cannot start the PipeWire loop");
    pw_thread_loop_lock(i.loop);
    // The descriptor is the connection's from here on.
    i.core = fd >= 0 ? pw_context_connect_fd(i.context, fd, nullptr, 0) : pw_context_connect(i.context, nullptr, 0);
    fd = -1;
    if (i.core) pw_core_add_listener(i.core, &i.coreListener, &coreEvents, &i);
    pw_thread_loop_unlock(i.loop);
    if (!i.core) return fail(portal ? "PipeWire refused the portal's connection" : "the PipeWire daemon does not answer");
    return connection;
}

PipeWireConnection::~PipeWireConnection() {
    auto& i = *impl_;
    if (i.loop) {
        pw_thread_loop_lock(i.loop);
        if (i.core) {
            spa_hook_remove(&i.coreListener);
            pw_core_disconnect(i.core);
        }
        pw_thread_loop_unlock(i.loop);
        pw_thread_loop_stop(i.loop);
    }
    if (i.context) pw_context_destroy(i.context);
    if (i.loop) pw_thread_loop_destroy(i.loop);
}

bool PipeWireConnection::alive() const { return !impl_->broken.load(); }

namespace {

// The pointer as the stream's metadata tells it, in the frame's pixels.
struct Cursor {
    bool visible = false;
    int x = 0, y = 0;          // the hot spot's place
    int hotX = 0, hotY = 0;
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // premultiplied ARGB, width per row
    std::uint64_t changes = 0;
};

// One stream of one node, shared by every grabber of that node on the connection. The compositor
// sends a picture when the screen changes and when a stream starts, but a second stream of a node
// that is already streaming gets none until the screen changes: a grabber opened beside another
// starts from the picture this stream holds.
class NodeStream : public std::enable_shared_from_this<NodeStream> {
public:
    explicit NodeStream(std::shared_ptr<PipeWireConnection> connection) : connection_(std::move(connection)) {}

    ~NodeStream() {
        auto& c = connection_->impl();
        pw_thread_loop_lock(c.loop);
        if (stream_) {
            spa_hook_remove(&listener_);
            if (held_) pw_stream_queue_buffer(stream_, held_);
            pw_stream_destroy(stream_);
        }
        pw_thread_loop_unlock(c.loop);
        for (auto& [buffer, mapping] : mappings_) mapping.unmap();
    }

    // The held picture's memory from `offset` on, as our own mapping, lent until the returned
    // holder goes; nothing where the buffer is no memory file. Under mutex_.
    std::optional<std::pair<const std::uint8_t*, std::shared_ptr<const void>>> lendHeld(std::size_t offset) {
        if (!held_) return std::nullopt;
        const spa_data& d = held_->buffer->datas[0];
        auto found = mappings_.find(held_);
        if (found == mappings_.end()) {
            if (d.type != SPA_DATA_MemFd || d.fd < 0) return std::nullopt;
            Mapping mapping;
            mapping.size = std::size_t(d.mapoffset) + d.maxsize;
            // A file shorter than the buffer says would fault where it ends.
            struct stat file {};
            if (::fstat(int(d.fd), &file) != 0 || std::size_t(file.st_size) < mapping.size) return std::nullopt;
            void* at = ::mmap(nullptr, mapping.size, PROT_READ, MAP_SHARED, int(d.fd), 0);
            if (at == MAP_FAILED) return std::nullopt;
            mapping.base = static_cast<const std::uint8_t*>(at);
            found = mappings_.emplace(held_, mapping).first;
        }
        ++found->second.lent;
        pw_buffer* buffer = held_;
        std::shared_ptr<const void> holder(nullptr, [self = shared_from_this(), buffer](const void*) { self->giveBack(buffer); });
        return std::pair{found->second.base + d.mapoffset + offset, holder};
    }

    // Asks for the node's pictures (of `size` where given: a virtual monitor takes the size its
    // consumer asks for); false when PipeWire refused.
    bool connect(std::uint32_t node, std::optional<spa_rectangle> size) {
        auto& c = connection_->impl();
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &NodeStream::stateChanged;
            e.param_changed = &NodeStream::paramChanged;
            e.process = &NodeStream::process;
            e.add_buffer = &NodeStream::addBuffer;
            e.remove_buffer = &NodeStream::removeBuffer;
            return e;
        }();
        pw_thread_loop_lock(c.loop);
        stream_ = pw_stream_new(c.core, "quillmere capture",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        int connected = -1;
        if (stream_) {
            pw_stream_add_listener(stream_, &listener_, &events, this);
            std::uint8_t buffer[1024];
            spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
            spa_rectangle defaultSize = size.value_or(SPA_RECTANGLE(1920, 1080)),
                          minSize = size.value_or(SPA_RECTANGLE(1, 1)), maxSize = size.value_or(SPA_RECTANGLE(16384, 16384));
            // No cap on the rate: a compositor holding the stream to 60 a second sends a picture
            // that comes a little early on a faster screen one refresh late. The capture paces
            // what it reads itself.
            spa_fraction defaultRate = SPA_FRACTION(60, 1), minRate = SPA_FRACTION(0, 1),
                         maxRate = SPA_FRACTION(1000, 1);
            const spa_pod* params[1];
            params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                       SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
                SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
                SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate)));
            connected = pw_stream_connect(stream_, PW_DIRECTION_INPUT, node,
                                          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                          params, 1);
        }
        pw_thread_loop_unlock(c.loop);
        return connected >= 0;
    }

    bool failed() const {
        std::lock_guard lock(mutex_);
        return failed_;
    }

    const std::shared_ptr<PipeWireConnection> connection_;
    // What the grabbers read, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<spa_video_info_raw> format_;
    Clock::time_point formatAt_{};  // when it was agreed
    pw_buffer* held_ = nullptr;     // the newest picture, kept dequeued
    Clock::time_point heldComposed_{};
    std::uint64_t sequence_ = 0;  // pictures received
    // What the stream did, for a stream that brings no picture to be told apart: its state, the
    // buffers it holds and those that came back from the compositor without a picture.
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    int buffers_ = 0;
    std::uint64_t empties_ = 0;
    bool failed_ = false;
    std::string failure_;
    Cursor cursor_;
    // The grabbers' wakes, told of each new picture, pointer change and failure.
    WakeList watchers_;
    // Our own mappings of the buffers' memory files, made at the first lend of each; a buffer
    // PipeWire dropped keeps its mapping until its last lend is given back.
    struct Mapping {
        const std::uint8_t* base = nullptr;
        std::size_t size = 0;
        int lent = 0;
        bool dropped = false;
        void unmap() {
            if (base) ::munmap(const_cast<std::uint8_t*>(base), size);
            base = nullptr;
        }
    };
    std::map<pw_buffer*, Mapping> mappings_;

    // Whether the buffer is lent now. Under mutex_.
    bool lent(pw_buffer* buffer) const {
        const auto found = mappings_.find(buffer);
        return found != mappings_.end() && found->second.lent > 0;
    }

    // Under mutex_.
    void tellWatchers() const { watchers_.tell(); }

private:
    // A lend ends: the buffer goes back to the compositor once nobody reads it and it is no longer
    // the held picture; one PipeWire dropped meanwhile only loses our mapping.
    void giveBack(pw_buffer* buffer) {
        bool queue = false;
        {
            std::lock_guard lock(mutex_);
            auto found = mappings_.find(buffer);
            if (found == mappings_.end() || --found->second.lent > 0) return;
            if (found->second.dropped) {
                found->second.unmap();
                mappings_.erase(found);
                return;
            }
            queue = buffer != held_;
        }
        if (!queue) return;
        auto& c = connection_->impl();
        pw_thread_loop_lock(c.loop);
        {
            // Held again meanwhile? Then it stays.
            std::lock_guard lock(mutex_);
            queue = buffer != held_ && !lent(buffer) && mappings_.contains(buffer) && !mappings_[buffer].dropped;
        }
        if (queue && stream_) pw_stream_queue_buffer(stream_, buffer);
        pw_thread_loop_unlock(c.loop);
    }

    static void addBuffer(void* data, pw_buffer*) {
        auto* self = static_cast<NodeStream*>(data);
        std::lock_guard lock(self->mutex_);
        ++self->buffers_;
    }

    // The stream takes its buffers back (its node went, or the format changed): the one held is
    // no longer ours to read or give back; one still lent keeps our own mapping until let go.
    static void removeBuffer(void* data, pw_buffer* buffer) {
        auto* self = static_cast<NodeStream*>(data);
        std::lock_guard lock(self->mutex_);
        --self->buffers_;
        if (self->held_ == buffer) self->held_ = nullptr;
        auto found = self->mappings_.find(buffer);
        if (found == self->mappings_.end()) return;
        if (found->second.lent > 0) {
            found->second.dropped = true;
        } else {
            found->second.unmap();
            self->mappings_.erase(found);
        }
    }

    static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<NodeStream*>(data);
        {
            std::lock_guard lock(self->mutex_);
            self->state_ = state;
        }
        if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) return;
        {
            std::lock_guard lock(self->mutex_);
            self->failed_ = true;
            if (error) self->failure_ = std::string("the screen's stream failed: ") + error;
            self->tellWatchers();
        }
        self->ready_.notify_all();
    }

    static void paramChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<NodeStream*>(data);
        if (id != SPA_PARAM_Format || !param) return;
        std::uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
            mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0 || !knownFormat(info.format)) return;
        {
            std::lock_guard lock(self->mutex_);
            if (self->format_ && (self->format_->size.width != info.size.width ||
                                  self->format_->size.height != info.size.height)) {
                // The monitor changed its size: this capture is over, a new one starts at the new size.
                self->failed_ = true;
                self->failure_ = "the screen changed its size";
                self->tellWatchers();
            } else {
                if (!self->format_) self->formatAt_ = Clock::now();
                self->format_ = info;
            }
        }
        self->ready_.notify_all();

        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[4];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        // The pointer's metadata: mutter offers pictures up to 384x384 and gives none to a consumer
        // whose range ends below that.
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(int(cursorMetaSize(64, 64)), int(cursorMetaSize(1, 1)),
                                     int(cursorMetaSize(384, 384)))));
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_header)))));
        // What changed, where the compositor tells (mutter 43 does not).
        params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region) * 16), int(sizeof(spa_meta_region)),
                                     int(sizeof(spa_meta_region) * 16))));
        pw_stream_update_params(self->stream_, params, 4);
    }

    static void process(void* data) {
        auto* self = static_cast<NodeStream*>(data);
        pw_buffer* newest = nullptr;
        while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
            spa_buffer* buffer = b->buffer;
            if (const auto* cursor = static_cast<const spa_meta_cursor*>(
                    spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor))))
                self->readCursor(*cursor, buffer);
            const bool picture = buffer->n_datas > 0 && buffer->datas[0].data && buffer->datas[0].chunk &&
                                 buffer->datas[0].chunk->size > 0 &&
                                 !(buffer->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
            // A compositor that says what changed (damage metadata) and names nothing sent the
            // picture before again.
            if (!picture || (self->heldPicture() && undamaged(*buffer))) {
                if (!picture) {
                    std::lock_guard lock(self->mutex_);
                    ++self->empties_;
                }
                pw_stream_queue_buffer(self->stream_, b);
                continue;
            }
            if (newest) pw_stream_queue_buffer(self->stream_, newest);
            newest = b;
        }
        if (!newest) return;
        // When the compositor composed it (its presentation time, on the monotonic clock); when
        // it does not say, the time it arrived, which is later.
        auto composed = Clock::now();
        if (const auto* header = static_cast<const spa_meta_header*>(
                spa_buffer_find_meta_data(newest->buffer, SPA_META_Header, sizeof(spa_meta_header)));
            header && header->pts > 0)
            composed = Clock::time_point(std::chrono::nanoseconds(header->pts));
        pw_buffer* old = nullptr;
        {
            std::lock_guard lock(self->mutex_);
            old = self->held_;
            self->held_ = newest;
            self->heldComposed_ = composed;
            ++self->sequence_;
            self->tellWatchers();
            if (old && self->lent(old)) old = nullptr;  // goes back with its last lend
        }
        if (old) pw_stream_queue_buffer(self->stream_, old);
        self->ready_.notify_all();
    }

    bool heldPicture() {
        std::lock_guard lock(mutex_);
        return held_ != nullptr;
    }

    // The buffer says by its damage metadata that nothing changed.
    static bool undamaged(spa_buffer& buffer) {
        static_assert(sizeof(DamageRegion) == sizeof(spa_meta_region));
        const auto* meta = spa_buffer_find_meta(&buffer, SPA_META_VideoDamage);
        return meta && namesNoDamage(static_cast<const DamageRegion*>(meta->data), meta->size);
    }

    // On the loop thread.
    void readCursor(const spa_meta_cursor& meta, const spa_buffer* buffer) {
        std::lock_guard lock(mutex_);
        const bool visible = spa_meta_cursor_is_valid(&meta);
        if (visible && meta.bitmap_offset >= sizeof(spa_meta_cursor)) {
            const auto* bitmap = static_cast<const spa_meta_bitmap*>(SPA_PTROFF(&meta, meta.bitmap_offset, void));
            const auto* meta_ = spa_buffer_find_meta(buffer, SPA_META_Cursor);
            const std::size_t room = meta_ ? meta_->size : 0;
            const int w = int(bitmap->size.width), h = int(bitmap->size.height), stride = bitmap->stride;
            const std::size_t end = std::size_t(meta.bitmap_offset) + bitmap->offset + std::size_t(h) * std::size_t(stride);
            if (w > 0 && h > 0 && w <= 1024 && h <= 1024 && stride >= w * 4 && end <= room &&
                (bitmap->format == SPA_VIDEO_FORMAT_RGBA || bitmap->format == SPA_VIDEO_FORMAT_BGRA)) {
                const auto* pixels = static_cast<const std::uint8_t*>(SPA_PTROFF(bitmap, bitmap->offset, void));
                cursor_.width = w;
                cursor_.height = h;
                cursor_.pixels.resize(std::size_t(w) * std::size_t(h));
                const bool rgba = bitmap->format == SPA_VIDEO_FORMAT_RGBA;
                for (int y = 0; y < h; ++y) {
                    const std::uint8_t* in = pixels + std::size_t(y) * std::size_t(stride);
                    std::uint32_t* out = cursor_.pixels.data() + std::size_t(y) * std::size_t(w);
                    for (int x = 0; x < w; ++x, in += 4) {
                        const std::uint32_t red = rgba ? in[0] : in[2], blue = rgba ? in[2] : in[0];
                        out[x] = std::uint32_t(in[3]) << 24 | red << 16 | std::uint32_t(in[1]) << 8 | blue;
                    }
                }
                cursor_.hotX = meta.hotspot.x;
                cursor_.hotY = meta.hotspot.y;
            } else if (w == 0 || h == 0) {
                cursor_.width = cursor_.height = 0;  // an empty picture: the pointer is hidden
            }
        }
        if (visible != cursor_.visible || meta.position.x != cursor_.x || meta.position.y != cursor_.y ||
            meta.bitmap_offset >= sizeof(spa_meta_cursor)) {
            cursor_.visible = visible;
            cursor_.x = meta.position.x;
            cursor_.y = meta.position.y;
            ++cursor_.changes;
            tellWatchers();
        }
    }

    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
};

// The stream of `node` on the connection: the one its grabbers already read, or a new one.
std::shared_ptr<NodeStream> streamOf(const std::shared_ptr<PipeWireConnection>& connection, std::uint32_t node,
                                     std::optional<spa_rectangle> size) {
    auto& c = connection->impl();
    std::lock_guard lock(c.streamsMutex);
    std::erase_if(c.streams, [](const auto& entry) { return entry.second.expired(); });
    if (auto it = c.streams.find(node); it != c.streams.end())
        if (auto running = std::static_pointer_cast<NodeStream>(it->second.lock()); running && !running->failed())
            return running;
    auto stream = std::make_shared<NodeStream>(connection);
    if (!stream->connect(node, size)) return nullptr;
    c.streams[node] = stream;
    return stream;
}

class PipeWireGrabber final : public SharedSourceGrabber<NodeStream> {
public:
    PipeWireGrabber(std::shared_ptr<NodeStream> stream, PipeWireTarget target)
        : SharedSourceGrabber(std::move(stream)), target_(std::move(target)) {}

    OpenResult open() {
        auto& s = *source_;
        // The size is known once the format is agreed; the first picture follows at once (or is
        // there already). A stream that agrees a format and then brings no picture would leave
        // the viewers on a screen that never comes: it counts as broken, and the next capture
        // starts a stream of its own.
        std::unique_lock lock(s.mutex_);
        s.ready_.wait_until(lock, Clock::now() + target_.startLimit, [&] { return s.failed_ || s.format_; });
        const auto ended = [&] {
            return fail(OpenError::missingSource, s.failure_.empty() ? "the screen's stream ended" : s.failure_);
        };
        if (s.failed_) return ended();
        if (!s.format_) return fail(OpenError::unsupported, "the screen's stream agreed no picture format");
        s.ready_.wait_until(lock, s.formatAt_ + target_.pictureLimit, [&] { return s.failed_ || s.sequence_ > 0; });
        if (s.failed_) return ended();
        if (s.sequence_ == 0) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(target_.pictureLimit).count();
            s.failed_ = true;
            s.failure_ = "the screen's stream agreed a picture format but brought no picture in " +
                         std::to_string(waited / 1000) + "." + std::to_string(waited % 1000 / 100) + " s (" +
                         pw_stream_state_as_string(s.state_) + ", " + std::to_string(s.buffers_) + " buffers, " +
                         std::to_string(s.empties_) + " came back empty)";
            s.tellWatchers();
            return fail(OpenError::unsupported, s.failure_);
        }
        width_ = int(s.format_->size.width) & ~1;
        height_ = int(s.format_->size.height) & ~1;
        if (width_ < 2 || height_ < 2) return fail(OpenError::missingSource, "the screen's picture is too small");
        area_ = target_.area.empty() ? Area{0, 0, int(s.format_->size.width), int(s.format_->size.height)}
                                     : target_.area;
        return {};
    }

    bool hasChange() override {
        if (const auto news = wakeNews(target_.exclusion.get())) return *news;
        auto& s = *source_;
        std::lock_guard lock(s.mutex_);
        if (s.failed_ || !s.connection_->alive()) return true;
        return s.held_ && (first_ || s.sequence_ != sequenceLooked_ ||
                           (target_.showsCursor && s.cursor_.changes != cursorLooked_));
    }

    GrabOutcome grab(std::uint8_t* bgra, std::size_t bytesPerRow) override { return take(bgra, bytesPerRow, nullptr); }
    GrabOutcome grabOrLend(std::uint8_t* bgra, std::size_t bytesPerRow, LentPicture& lent) override {
        return take(bgra, bytesPerRow, &lent);
    }

private:
    GrabOutcome take(std::uint8_t* bgra, std::size_t bytesPerRow, LentPicture* lent) {
        // Held until the frame is read: a change of the set waits for it (see WindowExclusion).
        std::optional<WindowExclusion::Reading> exclusion;
        if (target_.exclusion) exclusion.emplace(*target_.exclusion);
        auto& s = *source_;
        std::lock_guard lock(s.mutex_);
        if (s.failed_ || !s.connection_->alive()) return GrabOutcome::stopped;
        if (withholding_.withhold(exclusion, target_.settle)) return GrabOutcome::idle;
        sequenceLooked_ = s.sequence_;
        cursorLooked_ = s.cursor_.changes;
        if (!withholding_.mayTake(s.held_ ? std::optional(s.heldComposed_) : std::nullopt, first_))
            return GrabOutcome::idle;
        const bool cursorMoved = target_.showsCursor && s.cursor_.changes != cursorDrawn_;
        if (!first_ && s.sequence_ == sequenceGrabbed_ && !cursorMoved) return GrabOutcome::idle;
        if (!s.held_) return GrabOutcome::idle;  // no picture yet: nothing to show rather than black
        if (!lent || !lendPicture(*lent)) {
            copyPicture(bgra, bytesPerRow);
            if (target_.showsCursor) drawCursor(bgra, bytesPerRow);
        }
        first_ = false;
        sequenceGrabbed_ = s.sequence_;
        cursorDrawn_ = s.cursor_.changes;
        return GrabOutcome::frame;
    }

    // The held picture lent as it is, where nothing is to be done to it: its bytes in our order,
    // whole, and no pointer to draw in. Under the stream's mutex_.
    bool lendPicture(LentPicture& lent) {
        auto& s = *source_;
        const spa_data& d = s.held_->buffer->datas[0];
        const bool pointerShows = target_.showsCursor && s.cursor_.visible && s.cursor_.width > 0;
        if (swapsRedBlue(s.format_->format) || pointerShows) return false;
        const auto rows = wholePicture(d.chunk->offset, d.chunk->size, d.chunk->stride, d.maxsize, width_, height_,
                                       int(s.format_->size.width));
        if (!rows) return false;
        auto view = s.lendHeld(rows->offset);
        if (!view) return false;
        lent.data = view->first;
        lent.bytesPerRow = rows->stride;
        lent.keep = std::move(view->second);
        return true;
    }

    static OpenResult fail(OpenError error, std::string detail) {
        OpenResult r;
        r.error = error;
        r.detail = std::move(detail);
        return r;
    }

    // Under the stream's mutex_.
    void copyPicture(std::uint8_t* bgra, std::size_t bytesPerRow) const {
        const auto& s = *source_;
        const std::size_t rowBytes = std::size_t(width_) * 4;
        const spa_data& d = s.held_->buffer->datas[0];
        const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const auto* source = static_cast<const std::uint8_t*>(d.data) + offset;
        const std::size_t available = std::min<std::size_t>(d.chunk->size, d.maxsize - offset);
        const std::size_t stride =
            d.chunk->stride > 0 ? std::size_t(d.chunk->stride) : std::size_t(s.format_->size.width) * 4;
        const bool swap = swapsRedBlue(s.format_->format);
        for (int y = 0; y < height_; ++y) {
            std::uint8_t* out = bgra + std::size_t(y) * bytesPerRow;
            const std::size_t at = std::size_t(y) * stride;
            if (stride < rowBytes || at + rowBytes > available) {
                std::memset(out, 0, rowBytes);
                continue;
            }
            copyRow(out, source + at, width_, swap);
        }
    }

    // Blends the pointer over the picture; under the stream's mutex_.
    void drawCursor(std::uint8_t* bgra, std::size_t bytesPerRow) const {
        const auto& s = *source_;
        if (!s.cursor_.visible || s.cursor_.width == 0) return;
        const auto& c = s.cursor_;
        blendCursor(bgra, bytesPerRow, width_, height_, c.x - c.hotX, c.y - c.hotY, c.width, c.height,
                    [&c](int x, int y) { return c.pixels[std::size_t(y) * std::size_t(c.width) + std::size_t(x)]; });
    }

    PipeWireTarget target_;

    // The grabbing thread's.
    std::uint64_t sequenceGrabbed_ = 0;
    std::uint64_t cursorDrawn_ = 0;

    // What the last grab saw of the stream: hasChange tells of anything newer.
    std::uint64_t sequenceLooked_ = 0;
    std::uint64_t cursorLooked_ = 0;
};

}  // namespace

void endPipeWireNode(const std::shared_ptr<PipeWireConnection>& connection, std::uint32_t node, const std::string& why) {
    if (!connection) return;
    std::shared_ptr<NodeStream> stream;
    {
        auto& c = connection->impl();
        std::lock_guard lock(c.streamsMutex);
        if (auto found = c.streams.find(node); found != c.streams.end())
            stream = std::static_pointer_cast<NodeStream>(found->second.lock());
    }
    if (!stream) return;
    {
        std::lock_guard lock(stream->mutex_);
        stream->failed_ = true;
        stream->failure_ = why;
        stream->tellWatchers();
    }
    stream->ready_.notify_all();
}

OpenResult openPipeWireGrabber(const std::shared_ptr<PipeWireConnection>& connection, const PipeWireTarget& target) {
    if (!connection || !connection->alive()) {
        OpenResult r;
        r.error = OpenError::noDisplay;
        r.detail = "the screen cast has ended";
        return r;
    }
    std::optional<spa_rectangle> size;
    if (target.size) size = SPA_RECTANGLE(std::uint32_t(target.size->first), std::uint32_t(target.size->second));
    auto stream = streamOf(connection, target.node, size);
    if (!stream) {
        OpenResult r;
        r.error = OpenError::unsupported;
        r.detail = "PipeWire refused the screen's stream";
        return r;
    }
    auto grabber = std::make_unique<PipeWireGrabber>(std::move(stream), target);
    OpenResult result = grabber->open();
    if (result.detail.empty()) result.grabber = std::move(grabber);
    return result;
}

}  // namespace qm::platform_capture
