/*
 * Drives a linked pair of mutter sessions over D-Bus, one for remote desktop and one for screen
 * casting: it records streams, sends input and exchanges the clipboard. create opens both and
 * attaches the handlers that report their end. A stream recorded before start() gets its PipeWire
 * node while start() waits, and one recorded afterwards is started and awaited by record() itself.
 * Signal handlers and callers share streams_ and the ended, started and stopped flags under
 * mutex_, and nodeAdded_ wakes the waiters. The mutex is released before bus calls and callbacks.
 * Since waiting blocks the calling thread, the signals have to be handled on another one.
 */
#include "platform/mutter/remote_session.h"

#include <dbus/dbus.h>

namespace qm::platform_mutter {

namespace {

using platform_dbus::Bus;
using platform_dbus::Object;
using Clock = std::chrono::steady_clock;

constexpr const char* remoteInterface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* castInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* streamInterface = "org.gnome.Mutter.ScreenCast.Stream";

// An empty error text becomes "no answer", so the result might read "mutter's stream: no answer".
std::string replyError(const platform_dbus::Reply& reply, const char* what) {
    return std::string(what) + ": " + (reply.error.empty() ? std::string("no answer") : reply.error);
}

// The calls that create a session or a stream answer with the new object's path, and this fetches
// it. Callers treat an empty result as failure of the whole call.
std::optional<std::string> pathOf(const platform_dbus::Reply& reply) {
    DBusMessageIter it;
    if (!reply.arguments(it)) return std::nullopt;
    return platform_dbus::readString(it);
}

// Fails when libdbus runs out of memory; callers chain appends with && so that nothing is added
// after a failure.
bool appendDouble(DBusMessageIter& it, double value) { return dbus_message_iter_append_basic(&it, DBUS_TYPE_DOUBLE, &value); }

}  // namespace

RemoteSession::RemoteSession(std::shared_ptr<Bus> bus, std::string remotePath, std::string castPath)
    : bus_(std::move(bus)), remotePath_(std::move(remotePath)), castPath_(std::move(castPath)) {}

Object RemoteSession::remote() const { return {remoteDesktopService, remotePath_, remoteInterface}; }
Object RemoteSession::cast() const { return {screenCastService, castPath_, castInterface}; }

// Works in a fixed order, as each step needs the one before: the remote desktop session, its
// SessionId, the cast session made with that id, then the subscriptions. On failure it returns
// null and puts the reason in problem, if given.
std::shared_ptr<RemoteSession> RemoteSession::create(std::shared_ptr<Bus> bus, std::string* problem) {
    const auto fail = [problem](std::string why) -> std::shared_ptr<RemoteSession> {
        if (problem) *problem = std::move(why);
        return nullptr;
    };
    if (!bus) return fail("no session bus");
    const Object manager{remoteDesktopService, "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop"};
    auto created = bus->call(manager, "CreateSession", {}, std::chrono::seconds(5), platform_dbus::noAutoStart);
    const auto remotePath = pathOf(created);
    if (!remotePath) return fail(replyError(created, "mutter's remote desktop"));
    // From here on the remote session exists: it is stopped again on every way out.
    const auto stop = [&] { bus->send({remoteDesktopService, *remotePath, remoteInterface}, "Stop"); };
    auto id = bus->property({remoteDesktopService, *remotePath, remoteInterface}, "SessionId");
    DBusMessageIter it;
    std::optional<std::string> sessionId;
    if (id.arguments(it)) sessionId = platform_dbus::readString(it);
    if (!sessionId) {
        stop();
        return fail(replyError(id, "mutter's remote desktop session id"));
    }
    const Object casts{screenCastService, "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast"};
    // The id ties the cast session to the remote desktop one. The code here sends the session-wide
    // Start and Stop to the remote side alone.
    auto castCreated = bus->call(
        casts, "CreateSession",
        [&](DBusMessageIter& args) { return appendOptions(args, {{"remote-desktop-session-id", *sessionId}}); },
        std::chrono::seconds(5), platform_dbus::noAutoStart);
    const auto castPath = pathOf(castCreated);
    if (!castPath) {
        stop();
        return fail(replyError(castCreated, "mutter's screen cast"));
    }
    std::shared_ptr<RemoteSession> session(new RemoteSession(bus, *remotePath, *castPath));
    // The handlers hold a weak pointer because their subscriptions are cleared only in the
    // destructor. A shared pointer in a handler would keep the session alive and that destructor
    // from running.
    std::weak_ptr<RemoteSession> weak = session;
    // Closed from either session leads to the same ended(); if both arrive, the second finds
    // ended_ set and does nothing.
    for (const auto& [service, path, interface] :
         {std::tuple{remoteDesktopService, *remotePath, remoteInterface}, std::tuple{screenCastService, *castPath, castInterface}}) {
        session->subscriptions_.push_back(bus->subscribe({service, interface, "Closed", path, {}}, [weak](DBusMessage*) {
            if (auto self = weak.lock()) self->ended("closed");
        }));
    }
    // mutter going away ends every session it had.
    session->subscriptions_.push_back(bus->watchNameOwner(remoteDesktopService, [weak](bool owned) {
        // The watch also reports the name gaining an owner, which is no end, so only the loss is
        // passed on.
        if (auto self = weak.lock(); self && !owned) self->ended("gone");
    }));
    session->subscriptions_.push_back(bus->onClosed([weak] {
        if (auto self = weak.lock()) self->ended("bus closed");
    }));
    return session;
}

// Sends Stop if the session has not ended yet. Setting stopped_ first makes a late ended() or
// end() return at once, so the onEnded callback is not run by destruction.
RemoteSession::~RemoteSession() {
    bool stop = false;
    {
        std::lock_guard lock(mutex_);
        stop = !ended_;
        stopped_ = true;
    }
    // The handlers are gone before the state they use.
    subscriptions_.clear();
    // These handlers use the bare this pointer, so they have to go while mutex_, streams_ and
    // nodeAdded_ still exist.
    streamSubscriptions_.clear();
    clipboardSubscriptions_.clear();
    if (stop) bus_->send(remote(), "Stop");
}

// Handles an end that came from outside. The first cause wins: if the bus closes first and a
// Closed follows, closedByDesktop_ stays false.
void RemoteSession::ended(const char* why) {
    std::function<void()> told;
    {
        std::lock_guard lock(mutex_);
        if (ended_ || stopped_) return;
        ended_ = true;
        closedByDesktop_ = std::string_view(why) == "closed";
        // The callback is moved out under the lock and run after it. It therefore runs once at
        // most, and may call ended() or closedByDesktop() without locking mutex_ twice.
        told = std::move(onEnded_);
    }
    // Wakes waitForNode, which would otherwise sit out its full time limit on a session that is
    // over.
    nodeAdded_.notify_all();
    if (told) told();
}

// True only when a Closed signal was what ended the session, not after end(), a lost service name
// or a closed bus.
bool RemoteSession::closedByDesktop() const {
    std::lock_guard lock(mutex_);
    return closedByDesktop_;
}

// Ends the session from this side. Unlike ended() it sends Stop and leaves closedByDesktop_ false;
// ended_ is set before Stop goes out, so a Closed signal that follows is ignored.
void RemoteSession::end() {
    std::function<void()> told;
    {
        std::lock_guard lock(mutex_);
        if (ended_ || stopped_) return;
        ended_ = true;
        told = std::move(onEnded_);
    }
    nodeAdded_.notify_all();
    bus_->send(remote(), "Stop");
    if (told) told();
}

bool RemoteSession::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

// Keeps one callback, a later one replacing the earlier. If the session is already over, it runs
// right here on the caller's thread. Testing ended_ and storing happen under one lock, so an end
// cannot slip in between and go untold.
void RemoteSession::onEnded(std::function<void()> ended) {
    bool already = false;
    {
        std::lock_guard lock(mutex_);
        already = ended_;
        if (!already) onEnded_ = std::move(ended);
    }
    if (already && ended) ended();
}

// Blocks until the stream has a node, the session ends or the time is up. Node 0 means none yet.
// The condition is tested before sleeping, so a node that is already there is returned even when
// `until` has passed.
std::optional<std::uint32_t> RemoteSession::waitForNode(const std::string& path, Clock::time_point until) {
    std::unique_lock lock(mutex_);
    nodeAdded_.wait_until(lock, until, [&] { return ended_ || streams_[path].node != 0; });
    const auto node = streams_[path].node;
    if (node == 0) return std::nullopt;
    return node;
}

// Before start() this returns at once after registering the stream, with node still 0. In a
// running session it starts the stream and waits up to limit for the node; limit does not cover
// the bus calls before that.
std::optional<RemoteSession::Stream> RemoteSession::record(Source source, const std::string& connector,
                                                           std::optional<std::uint64_t> window, std::string* problem,
                                                           std::chrono::milliseconds limit) {
    const auto fail = [problem](std::string why) -> std::optional<Stream> {
        if (problem) *problem = std::move(why);
        return std::nullopt;
    };
    Options options{{"cursor-mode", cursor_mode::metadata}};
    platform_dbus::Reply reply;
    if (source == Source::monitor) {
        reply = bus_->call(cast(), "RecordMonitor", [&](DBusMessageIter& args) {
            return platform_dbus::append(args, connector) && appendOptions(args, options);
        });
    } else if (source == Source::window) {
        // Without a window the option is left out altogether, not sent as 0. The connector is used
        // for monitors only, the window for window recordings only.
        if (window) options.emplace_back("window-id", *window);
        reply = bus_->call(cast(), "RecordWindow", [&](DBusMessageIter& args) { return appendOptions(args, options); });
    } else {
        reply = bus_->call(cast(), "RecordVirtual", [&](DBusMessageIter& args) { return appendOptions(args, options); });
    }
    const auto path = pathOf(reply);
    if (!path) return fail(replyError(reply, "mutter's recording"));
    std::weak_ptr<RemoteSession> weak;
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        // The session may have ended while the call was under way; then no entry is made for the
        // new stream.
        if (ended_) return fail("the session ended");
        // Read under the same lock that adds the stream. start() sets started_ and lists the
        // streams under one lock too, so a stream is either in the list start() waits for or is
        // started below, never both or neither.
        started = started_;
        streams_[*path].path = *path;
    }
    // Subscribed before Start is called: the node's signal could otherwise pass unheard, and the
    // wait would run to its limit.
    auto added = bus_->subscribe({screenCastService, streamInterface, "PipeWireStreamAdded", *path, {}},
                                 [this, path = *path](DBusMessage* signal) {
                                     DBusMessageIter it;
                                     if (!dbus_message_iter_init(signal, &it)) return;
                                     const auto node = platform_dbus::readUint32(it);
                                     if (!node || *node == 0) return;
                                     {
                                         std::lock_guard lock(mutex_);
                                         streams_[path].node = *node;
                                     }
                                     nodeAdded_.notify_all();
                                 });
    {
        std::lock_guard lock(mutex_);
        streamSubscriptions_.push_back(std::move(added));
    }
    if (!started) {
        std::lock_guard lock(mutex_);
        // A copy with just the path filled in; after start(), stream() gives the node and the
        // parameters.
        return streams_.at(*path);
    }
    // A stream added to a running session starts on its own.
    auto begun = bus_->call({screenCastService, *path, streamInterface}, "Start");
    if (!begun.ok()) return fail(replyError(begun, "mutter's stream"));
    if (!waitForNode(*path, Clock::now() + limit)) return fail("mutter gave the stream no PipeWire node");
    return stream(*path);
}

// Starts the session and waits for the node of every stream recorded so far; with no streams it
// succeeds without waiting. On failure it does not end the session, which is left to the caller.
bool RemoteSession::start(std::string* problem, std::chrono::milliseconds limit) {
    auto reply = bus_->call(remote(), "Start");
    if (!reply.ok()) {
        if (problem) *problem = replyError(reply, "mutter's remote desktop start");
        return false;
    }
    std::vector<std::string> paths;
    {
        std::lock_guard lock(mutex_);
        started_ = true;
        // The paths are copied because waitForNode locks mutex_ itself and the map may change
        // during the wait.
        for (const auto& [path, stream] : streams_) paths.push_back(path);
    }
    // One deadline for all streams together: with a limit of 5 seconds and three streams, the
    // waiting takes 5 seconds at most, not 15.
    const auto until = Clock::now() + limit;
    for (const auto& path : paths) {
        if (!waitForNode(path, until)) {
            if (problem) *problem = "mutter gave a stream no PipeWire node";
            return false;
        }
    }
    return true;
}

// Empty for an unknown path or a stream without a node. The entry is copied and the lock dropped
// before the property is asked for, so the signal handlers are not held up by that call.
std::optional<RemoteSession::Stream> RemoteSession::stream(const std::string& path) const {
    Stream out;
    {
        std::lock_guard lock(mutex_);
        const auto found = streams_.find(path);
        if (found == streams_.end() || found->second.node == 0) return std::nullopt;
        out = found->second;
    }
    // Where it sits is told once the node is there.
    auto reply = bus_->property({screenCastService, path, streamInterface}, "Parameters");
    DBusMessageIter it;
    // Parameters that cannot be read do not fail the stream; it is returned with empty ones.
    if (reply.arguments(it))
        if (auto parameters = readStreamParameters(it)) out.parameters = *parameters;
    return out;
}

// The input methods from here on ignore the outcome of sending, so the caller does not learn
// whether an event took effect. The stream's path goes first, as x and y are positions within that
// stream.
void RemoteSession::pointerMotionAbsolute(const std::string& streamPath, double x, double y) {
    bus_->send(remote(), "NotifyPointerMotionAbsolute", [&](DBusMessageIter& args) {
        return platform_dbus::append(args, streamPath) && appendDouble(args, x) && appendDouble(args, y);
    });
}

void RemoteSession::pointerMotion(double dx, double dy) {
    bus_->send(remote(), "NotifyPointerMotionRelative",
               [&](DBusMessageIter& args) { return appendDouble(args, dx) && appendDouble(args, dy); });
}

void RemoteSession::pointerButton(int button, bool pressed) {
    // The cast sets the argument's type on the wire: a signed 32-bit number for the button, while
    // the keycode further down goes as unsigned.
    bus_->send(remote(), "NotifyPointerButton", platform_dbus::arguments(std::int32_t(button), pressed));
}

void RemoteSession::pointerAxisDiscrete(std::uint32_t axis, int steps) {
    // steps keeps its sign, which carries the direction.
    bus_->send(remote(), "NotifyPointerAxisDiscrete", platform_dbus::arguments(axis, std::int32_t(steps)));
}

void RemoteSession::keyboardKeycode(int keycode, bool pressed) {
    bus_->send(remote(), "NotifyKeyboardKeycode", platform_dbus::arguments(std::uint32_t(keycode), pressed));
}

void RemoteSession::keyboardKeysym(std::uint32_t keysym, bool pressed) {
    bus_->send(remote(), "NotifyKeyboardKeysym", platform_dbus::arguments(keysym, pressed));
}

// Both signals are subscribed to before EnableClipboard is called, so an owner announced right
// after it is not missed. Signals that cannot be read are dropped. The callbacks stay attached
// until the destructor, whatever the call answers, so what they capture has to stay valid that
// long.
bool RemoteSession::enableClipboard(std::function<void(const SelectionOwner&)> owner,
                                    std::function<void(const SelectionTransfer&)> transfer) {
    std::vector<platform_dbus::Subscription> subscriptions;
    subscriptions.push_back(bus_->subscribe({remoteDesktopService, remoteInterface, "SelectionOwnerChanged", remotePath_, {}},
                                            [owner = std::move(owner)](DBusMessage* signal) {
                                                if (auto read = readSelectionOwner(signal)) owner(*read);
                                            }));
    subscriptions.push_back(bus_->subscribe({remoteDesktopService, remoteInterface, "SelectionTransfer", remotePath_, {}},
                                            [transfer = std::move(transfer)](DBusMessage* signal) {
                                                if (auto read = readSelectionTransfer(signal)) transfer(*read);
                                            }));
    {
        std::lock_guard lock(mutex_);
        for (auto& subscription : subscriptions) clipboardSubscriptions_.push_back(std::move(subscription));
    }
    auto reply = bus_->call(remote(), "EnableClipboard", [](DBusMessageIter& args) { return appendOptions(args, {}); });
    return reply.ok();
}

// Offers formats, not content. The content is asked for later by a SelectionTransfer signal, whose
// serial goes to selectionWrite and then to selectionWriteDone.
bool RemoteSession::setSelection(const std::vector<std::string>& mimeTypes) {
    auto reply = bus_->call(remote(), "SetSelection",
                            [&](DBusMessageIter& args) { return appendOptions(args, {{"mime-types", mimeTypes}}); });
    return reply.ok();
}

// Returns a descriptor from which the content is read; the caller owns it. With no arguments in
// the reply, the result is an empty OwnedFd and problem tells why.
platform_dbus::OwnedFd RemoteSession::selectionRead(const std::string& mimeType, std::string* problem) {
    auto reply = bus_->call(remote(), "SelectionRead", platform_dbus::arguments(mimeType));
    DBusMessageIter it;
    if (!reply.arguments(it)) {
        if (problem) *problem = replyError(reply, "the clipboard's content");
        return {};
    }
    return platform_dbus::readFd(it);
}

// Returns the descriptor into which the content for this request is written. The serial has to be
// the one from the SelectionTransfer being answered.
platform_dbus::OwnedFd RemoteSession::selectionWrite(std::uint32_t serial, std::string* problem) {
    auto reply = bus_->call(remote(), "SelectionWrite", platform_dbus::arguments(serial));
    DBusMessageIter it;
    if (!reply.arguments(it)) {
        if (problem) *problem = replyError(reply, "the clipboard's transfer");
        return {};
    }
    return platform_dbus::readFd(it);
}

// Closes the exchange for one serial once the writing is over; success false tells mutter that the
// content did not come through.
void RemoteSession::selectionWriteDone(std::uint32_t serial, bool success) {
    bus_->send(remote(), "SelectionWriteDone", platform_dbus::arguments(serial, success));
}

}  // namespace qm::platform_mutter
