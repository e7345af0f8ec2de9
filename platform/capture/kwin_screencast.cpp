/*
 * Asks KWin for streams of outputs, windows or outputs made on request, and hands the PipeWire
 * node KWin answers with to the PipeWire grabber. Requests run on the Wayland connection's thread;
 * KWin's answer comes to a Stream's callbacks, which store it under the Stream's mutex and wake
 * the opener waiting in await. Streams of ordinary outputs are found again through a map of weak
 * pointers, while a window or virtual output gets a new one with each request. The grabber's
 * keepAlive holds the Stream, so the KWin side lasts as long as its readers.
 */
#include "platform/capture/kwin_screencast.h"

#include <wayland-client.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/capture/pipewire_grabber.h"
#include "platform/wayland/connection.h"
#include "zkde-screencast-unstable-v1-client-protocol.h"

namespace qm::platform_capture {

namespace kwin_screencast_detail {

// One of KWin's streams: its node once KWin made it. Closed on the connection's thread when the
// last grabber of it goes.
struct Stream {
    std::shared_ptr<platform_wayland::Connection> connection;
    // Null until a request was sent; open looks at it on the connection's thread so that a shared
    // stream is requested once.
    zkde_screencast_stream_unstable_v1* proxy = nullptr;
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<std::uint32_t> node;
    std::string failure;
    // Tells an ended stream apart even when it once had a node: node stays set then and failure
    // may stay empty, so open checks this flag too before sharing the stream.
    bool closed = false;
    // Where the node is read. PipeWire gives a later stream the number of one that went, so the
    // readers of a stream KWin ended are ended with it (they would otherwise be taken for the
    // readers of the next one).
    std::weak_ptr<PipeWireConnection> pipewire;

    static void onClosed(void* data, zkde_screencast_stream_unstable_v1*) {
        auto& s = *static_cast<Stream*>(data);
        std::optional<std::uint32_t> ended;
        std::shared_ptr<PipeWireConnection> reading;
        {
            std::lock_guard lock(s.mutex);
            s.closed = true;
            // Without a node, someone may still be waiting in await, whose predicate looks at
            // failure and not at closed. A reason onFailed already gave is kept.
            if (!s.node && s.failure.empty()) s.failure = "KWin ended the screen's stream";
            ended = s.node;
            reading = s.pipewire.lock();
        }
        s.answered.notify_all();
        // Runs after the mutex is released, on copies taken under it, because ending the node
        // takes the PipeWire side's own locks.
        if (ended && reading) endPipeWireNode(reading, *ended, "KWin ended the stream");
    }
    static void onCreated(void* data, zkde_screencast_stream_unstable_v1*, uint32_t node) {
        auto& s = *static_cast<Stream*>(data);
        {
            std::lock_guard lock(s.mutex);
            s.node = node;
        }
        s.answered.notify_all();
    }
    static void onFailed(void* data, zkde_screencast_stream_unstable_v1*, const char* error) {
        auto& s = *static_cast<Stream*>(data);
        {
            std::lock_guard lock(s.mutex);
            s.failure = std::string("KWin could not stream the screen: ") + (error ? error : "no reason given");
        }
        s.answered.notify_all();
    }
    void listen() {
        // Static because libwayland keeps the pointer to the listener rather than a copy; it must
        // outlive the proxy.
        static const zkde_screencast_stream_unstable_v1_listener listener = {&Stream::onClosed, &Stream::onCreated,
                                                                             &Stream::onFailed};
        zkde_screencast_stream_unstable_v1_add_listener(proxy, &listener, this);
    }
    // The node, once KWin answered within `limit`; nothing, with the reason, otherwise.
    std::optional<std::uint32_t> await(std::chrono::milliseconds limit, std::string* problem) {
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping, so an answer that came before this call is not
        // missed. A node wins over a failure, and at the time limit both are still unset.
        answered.wait_for(lock, limit, [this] { return node || !failure.empty(); });
        if (node) return node;
        if (problem) *problem = failure.empty() ? "KWin did not answer the request for a stream" : failure;
        return std::nullopt;
    }
};

// A stream that closes itself on the connection's thread.
std::shared_ptr<Stream> owned(std::shared_ptr<platform_wayland::Connection> connection) {
    auto* made = new Stream();
    made->connection = connection;
    // The deleter posts the close instead of sending it, since the last reference may go on a
    // grabber's thread. The Stream is deleted in that same task, after the close, so the
    // listener's data pointer stays valid until then. A null proxy means no request was ever sent.
    return std::shared_ptr<Stream>(made, [weak = std::weak_ptr(connection)](Stream* s) {
        auto kept = weak.lock();
        if (!kept) {
            delete s;
            return;
        }
        kept->post([s] {
            if (s->proxy) zkde_screencast_stream_unstable_v1_close(s->proxy);
            delete s;
        });
    });
}

}  // namespace kwin_screencast_detail

using kwin_screencast_detail::Stream;

struct KWinScreencast::Impl {
    std::shared_ptr<platform_wayland::Connection> connection;
    zkde_screencast_unstable_v1* manager = nullptr;  // the connection thread's
    std::mutex mutex;
    std::shared_ptr<PipeWireConnection> pipewire;
    // By output id. Weak, so the map keeps no stream running; an expired entry is replaced at the
    // next open of that output.
    std::map<std::uint32_t, std::weak_ptr<Stream>> outputs;

    // The connection is shared until it breaks, then replaced. The mutex is held while connecting,
    // so callers arriving together get one connection; after a failure the pointer is null and the
    // next call tries again.
    std::shared_ptr<PipeWireConnection> daemon(std::string* problem) {
        std::lock_guard lock(mutex);
        if (!pipewire || !pipewire->alive()) pipewire = PipeWireConnection::openDaemon(problem);
        return pipewire;
    }
};

KWinScreencast::KWinScreencast(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

KWinScreencast::~KWinScreencast() {
    auto impl = impl_;
    impl->connection->call([impl] {
        if (impl->manager) zkde_screencast_unstable_v1_destroy(impl->manager);
        // Tasks that hold the same Impl check for null before they use the manager.
        impl->manager = nullptr;
    });
}

std::shared_ptr<KWinScreencast> KWinScreencast::make(std::shared_ptr<platform_wayland::Connection> connection) {
    if (!connection || !connection->version(zkde_screencast_unstable_v1_interface.name)) return nullptr;
    auto impl = std::make_shared<Impl>();
    impl->connection = connection;
    impl->manager = connection->call([&connection] {
        return static_cast<zkde_screencast_unstable_v1*>(connection->bind(&zkde_screencast_unstable_v1_interface, 3));
    });
    if (!impl->manager) return nullptr;
    return std::shared_ptr<KWinScreencast>(new KWinScreencast(std::move(impl)));
}

namespace {

OpenResult failure(OpenError error, std::string detail) {
    OpenResult r;
    r.error = error;
    r.detail = std::move(detail);
    return r;
}

}  // namespace

OpenResult KWinScreencast::open(const Target& target) {
    auto& connection = impl_->connection;
    if (!connection->alive()) return failure(OpenError::noDisplay, "the Wayland compositor went away");
    std::string problem;
    auto pipewire = impl_->daemon(&problem);
    if (!pipewire) return failure(OpenError::unsupported, problem);
    std::shared_ptr<Stream> stream;
    Area area = target.area;
    if (target.window.empty()) {
        std::optional<platform_wayland::Output> output;
        // With target.output 0 the first output is taken and the rest are passed over: of ids 5
        // and 7, 5 is chosen. Otherwise only a matching id counts.
        for (const auto& o : connection->outputs())
            if (o.id == target.output || (target.output == 0 && !output)) output = o;
        if (!output) return failure(OpenError::missingSource, "no such output");
        if (area.empty()) area = output->logical;
        {
            std::lock_guard lock(impl_->mutex);
            if (auto it = impl_->outputs.find(output->id); it != impl_->outputs.end()) stream = it->second.lock();
            if (stream) {
                std::lock_guard streamLock(stream->mutex);
                if (stream->closed || !stream->failure.empty()) stream.reset();
            }
            if (!stream) {
                // Entered in the map under the same lock as the search, so two openers of one
                // output share a stream even before KWin has answered.
                stream = kwin_screencast_detail::owned(connection);
                impl_->outputs[output->id] = stream;
            }
        }
        const auto id = output->id;
        connection->call([impl = impl_, stream, id] {
            // A later opener finds the proxy set and goes straight on to wait for the node. If the
            // manager or the output is gone, nothing is sent and await runs to its limit.
            if (stream->proxy || !impl->manager) return;
            wl_output* proxy = impl->connection->output(id);
            if (!proxy) return;
            stream->proxy = zkde_screencast_unstable_v1_stream_output(impl->manager, proxy,
                                                                      ZKDE_SCREENCAST_UNSTABLE_V1_POINTER_METADATA);
            stream->listen();
        });
    } else {
        stream = kwin_screencast_detail::owned(connection);
        connection->call([impl = impl_, stream, uuid = target.window] {
            if (!impl->manager) return;
            stream->proxy = zkde_screencast_unstable_v1_stream_window(impl->manager, uuid.c_str(),
                                                                      ZKDE_SCREENCAST_UNSTABLE_V1_POINTER_METADATA);
            stream->listen();
        });
    }
    {
        std::lock_guard lock(stream->mutex);
        stream->pipewire = pipewire;
    }
    const auto node = stream->await(target.startLimit, &problem);
    if (!node) return failure(OpenError::missingSource, problem);
    PipeWireTarget read;
    read.node = *node;
    read.area = area;
    read.showsCursor = target.showsCursor;
    read.exclusion = target.exclusion;
    // The limit starts anew for the grabber's wait for a format: with 4000 ms, the node and the
    // format may together take up to 8 s.
    read.startLimit = target.startLimit;
    read.keepAlive = stream;
    return openPipeWireGrabber(pipewire, read);
}

std::optional<KWinScreencast::VirtualOutput> KWinScreencast::addVirtualOutput(const std::string& name, int width,
                                                                               int height, std::string* problem) {
    // A request newer than the bound version is a protocol error, which would end the whole
    // Wayland connection, so the version is checked first.
    if (zkde_screencast_unstable_v1_get_version(impl_->manager) < ZKDE_SCREENCAST_UNSTABLE_V1_STREAM_VIRTUAL_OUTPUT_SINCE_VERSION) {
        if (problem) *problem = "this KWin makes no extra outputs";
        return std::nullopt;
    }
    auto stream = kwin_screencast_detail::owned(impl_->connection);
    impl_->connection->call([impl = impl_, stream, name, width, height] {
        // wl_fixed_from_int(1) is 256 in Wayland's 24.8 fixed point: a scale of one.
        stream->proxy = zkde_screencast_unstable_v1_stream_virtual_output(
            impl->manager, name.c_str(), width, height, wl_fixed_from_int(1), ZKDE_SCREENCAST_UNSTABLE_V1_POINTER_METADATA);
        stream->listen();
    });
    const auto node = stream->await(std::chrono::seconds(4), problem);
    if (!node) return std::nullopt;
    {
        std::lock_guard lock(stream->mutex);
        // A missing daemon is no failure here: KWin has already made the output, and openVirtual
        // asks for the daemon again and reports the reason.
        std::string ignored;
        stream->pipewire = impl_->daemon(&ignored);
    }
    // As a shared_ptr<void> the stream keeps its own deleter, so dropping the last copy still
    // closes it.
    return VirtualOutput{name, *node, stream};
}

OpenResult KWinScreencast::openVirtual(const VirtualOutput& output, Area area, bool showsCursor,
                                       std::shared_ptr<const WindowExclusion> exclusion) {
    std::string problem;
    auto pipewire = impl_->daemon(&problem);
    if (!pipewire) return failure(OpenError::unsupported, problem);
    PipeWireTarget read;
    read.node = output.node;
    read.area = area;
    read.showsCursor = showsCursor;
    read.exclusion = std::move(exclusion);
    // A grabber keeps the output alive by itself, even after the VirtualOutput value is gone.
    read.keepAlive = output.stream;
    return openPipeWireGrabber(pipewire, read);
}

}  // namespace qm::platform_capture
