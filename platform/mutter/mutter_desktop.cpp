/*
 * Offers a GNOME desktop's monitors, windows, captures, input and clipboard through sessions with
 * mutter. One shared session records the real monitors: remote() asks for it, and the thread in
 * run() starts it, watches it and closes it when unused. A recorded window or a virtual monitor
 * has a session of its own. Captures hold their session through keepAlive while the desktop keeps
 * weak references to windows and virtual monitors, by which pointerTarget() finds the stream that
 * holds a point. mutex_ guards the common state; where a virtual monitor's mutex is needed too,
 * mutex_ is taken first.
 */
#include "platform/mutter/mutter_desktop.h"

#include <dbus/dbus.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "platform/capture/pipewire_grabber.h"
#include "platform/input/evdev_buttons.h"
#include "platform/mutter/mutter_clipboard.h"

namespace qm::platform_mutter {

namespace {

using Clock = std::chrono::steady_clock;
using platform_capture::OpenError;
using platform_capture::OpenResult;
using platform_display::Rect;

constexpr const char* displayConfigService = "org.gnome.Mutter.DisplayConfig";
const platform_dbus::Object displayConfig{displayConfigService, "/org/gnome/Mutter/DisplayConfig",
                                          "org.gnome.Mutter.DisplayConfig"};
const platform_dbus::Object introspect{"org.gnome.Shell.Introspect", "/org/gnome/Shell/Introspect",
                                       "org.gnome.Shell.Introspect"};
// Where a window stream's pointer positions are told: an area of its own, far from any monitor,
// so that the input that a device's mapper puts there goes to that window's stream.
constexpr int windowAreaBase = 1 << 20;
// Slot 3 starts at 1048576 + 3 * 65536 = 1245184. Neighbouring areas stay apart as long as a
// window is no wider than 65536.
constexpr int windowAreaStride = 1 << 16;
constexpr auto evdevShift = 42;

OpenResult failed(OpenError error, std::string detail) {
    OpenResult r;
    r.error = error;
    r.detail = std::move(detail);
    return r;
}

// The right and bottom edges lie outside: an area at 0 with width 100 holds x from 0 to 99, so two
// monitors side by side don't both claim a point. An empty area holds nothing.
bool inside(const Rect& area, int x, int y) {
    return x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height;
}

}  // namespace

// A virtual monitor: its own session, whose one stream makes it, held at its size by a consumer
// of ours (mutter sizes a virtual monitor by what its consumer asks for).
struct MutterDesktop::Virtual {
    std::uint32_t id = 0;
    std::string name;
    std::shared_ptr<RemoteSession> session;
    std::string path;
    std::uint32_t node = 0;
    // Has to live as long as the monitor, since it is the consumer that holds it at its size.
    std::unique_ptr<platform_capture::FrameGrabber> keeper;
    std::mutex mutex;  // guards what follows
    std::string connector;
    Rect area;
    // Set together with connector and area once mutter lists the monitor. It is not cleared
    // afterwards, so waitUntilOnline() tests the session as well.
    bool online = false;
};

// A window recorded on a session of its own.
struct WindowCast {
    // The cast is held by its capture through keepAlive. Once the last holder lets go, the entry
    // in windowCasts_ expires and pointerTarget() drops it.
    std::shared_ptr<RemoteSession> session;
    std::string path;
    Rect area;  // where its pointer positions are told (see windowAreaBase)
};

namespace {

class MutterVirtualMonitor final : public platform_display::VirtualMonitor {
public:
    // Sharing the record keeps its session and keeper alive, so the monitor lasts as long as this
    // object or a capture of it.
    MutterVirtualMonitor(std::shared_ptr<MutterDesktop::Virtual> monitor) : monitor_(std::move(monitor)) {}

    platform_display::Monitor monitor() const override {
        std::lock_guard lock(monitor_->mutex);
        platform_display::Monitor m;
        m.id = monitor_->id;
        m.name = monitor_->connector.empty() ? monitor_->name : monitor_->connector;
        m.bounds = monitor_->area;
        return m;
    }
    // Does not wait: addVirtualMonitor() hands the object out after the monitor has come online,
    // so what can turn this false is the end of its session.
    bool waitUntilOnline(std::chrono::milliseconds) override {
        std::lock_guard lock(monitor_->mutex);
        return monitor_->online && !monitor_->session->ended();
    }
    // mutter moves no window for another program.
    bool moveFocusedWindow(int, std::int64_t) override { return false; }

private:
    std::shared_ptr<MutterDesktop::Virtual> monitor_;
};

}  // namespace

std::shared_ptr<MutterDesktop> MutterDesktop::open(Environment environment, std::string* problem) {
    const auto fail = [problem](std::string why) -> std::shared_ptr<MutterDesktop> {
        if (problem) *problem = std::move(why);
        return nullptr;
    };
    if (!environment.bus) return fail("no session bus");
    // All three names need an owner now, so a desktop without one of them is refused here and not
    // at its first capture.
    for (const char* name : {screenCastService, remoteDesktopService, displayConfigService})
        if (!environment.bus->hasOwner(name)) return fail(std::string(name) + " does not answer");
    std::shared_ptr<MutterDesktop> desktop(new MutterDesktop(std::move(environment)));
    // The callbacks hold a weak reference, as the desktop owns the subscriptions and the clipboard
    // that store them; a strong one would keep it alive for good.
    std::weak_ptr<MutterDesktop> weak = desktop;
    auto& bus = *desktop->env_.bus;
    desktop->subscriptions_.push_back(
        bus.subscribe({displayConfigService, "org.gnome.Mutter.DisplayConfig", "MonitorsChanged", {}, {}},
                      [weak](DBusMessage*) {
                          if (auto self = weak.lock()) {
                              std::lock_guard lock(self->mutex_);
                              self->monitorCache_.reset();
                          }
                      }));
    // gone_ follows the name both ways: it turns true when mutter leaves the bus and false again
    // when the name has an owner. While it is true, remote() refuses at once.
    desktop->subscriptions_.push_back(bus.watchNameOwner(remoteDesktopService, [weak](bool owned) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            self->gone_ = !owned;
        }
        self->wake_.notify_all();
    }));
    desktop->clipboard_ = std::make_unique<MutterClipboard>(
        [weak] {
            // Without waiting: a clipboard call marks the session as used, or asks for one, and
            // goes on.
            if (auto self = weak.lock()) self->remote(false);
        },
        desktop->env_.log);
    // Started last, because run() uses clipboard_. The raw pointer holds no reference, so the
    // thread doesn't keep the desktop alive; the destructor joins it before the members go.
    desktop->thread_ = std::thread([raw = desktop.get()] { raw->run(); });
    return desktop;
}

MutterDesktop::MutterDesktop(Environment environment) : env_(std::move(environment)) {}

MutterDesktop::~MutterDesktop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // wake_ reaches run(), started_ the callers that wait in remote().
    wake_.notify_all();
    started_.notify_all();
    // Joined before the releases below, because run() uses both clipboard_ and live_.
    if (thread_.joinable()) thread_.join();
    subscriptions_.clear();
    clipboard_.reset();
    live_.reset();
}

void MutterDesktop::log(const std::string& line) const {
    if (env_.log) env_.log(line);
}

void MutterDesktop::notify() const {
    if (env_.changed) env_.changed();
}

bool MutterDesktop::alive() const {
    std::lock_guard lock(mutex_);
    return !gone_ && env_.bus->connected();
}

// Looks at the shared session alone; a window's or a virtual monitor's session doesn't count here.
bool MutterDesktop::sharing() const {
    std::lock_guard lock(mutex_);
    return live_ && !live_->session->ended();
}

// The caller must hold mutex_. emplace leaves a known connector as it is, so a monitor that is
// unplugged and comes back keeps its id, and nextId_ moves on for new connectors only.
std::uint32_t MutterDesktop::idOf(const std::string& connector) {
    auto [it, added] = ids_.emplace(connector, nextId_);
    if (added) ++nextId_;
    return it->second;
}

std::vector<platform_display::Monitor> MutterDesktop::monitors() {
    std::optional<std::vector<LogicalMonitor>> logical;
    {
        std::lock_guard lock(mutex_);
        // Copied, so that the bus call below can run without the lock, which the MonitorsChanged
        // callback needs as well.
        logical = monitorCache_;
    }
    if (!logical) {
        auto reply = env_.bus->call(displayConfig, "GetCurrentState", {}, std::chrono::seconds(3),
                                    platform_dbus::noAutoStart);
        if (reply.ok()) logical = readCurrentState(reply.message.get());
        // A failed answer is not cached, so the next call asks again. Callers see an empty list,
        // which startRemote() takes as an error.
        if (!logical) return {};
        std::lock_guard lock(mutex_);
        monitorCache_ = logical;
    }
    std::vector<platform_display::Monitor> out;
    std::lock_guard lock(mutex_);
    for (const auto& l : *logical) {
        platform_display::Monitor m;
        m.id = idOf(l.connector);
        // A display named "Panel" on connector eDP-1 becomes "Panel (eDP-1)", which tells two
        // monitors of the same model apart.
        m.name = l.displayName.empty() ? l.connector : l.displayName + " (" + l.connector + ")";
        m.builtIn = l.builtIn;
        m.primary = l.primary;
        m.bounds = l.bounds;
        out.push_back(std::move(m));
    }
    // The primary monitor first, as the main display.
    std::stable_partition(out.begin(), out.end(), [](const auto& m) { return m.primary; });
    return out;
}

std::optional<std::vector<platform_display::AppWindow>> MutterDesktop::windows() {
    {
        std::lock_guard lock(mutex_);
        // A refusal is remembered, so the question and its log line aren't repeated at each call.
        // Other failures, such as a time-out, leave the flag alone and are tried again.
        if (windowsRefused_) return std::nullopt;
    }
    if (!env_.bus->hasOwner(introspect.service)) return std::nullopt;
    auto reply = env_.bus->call(introspect, "GetWindows", {}, std::chrono::seconds(2), platform_dbus::noAutoStart);
    auto list = reply.ok() ? readShellWindows(reply.message.get()) : std::nullopt;
    if (!list) {
        if (reply.errorName == "org.freedesktop.DBus.Error.AccessDenied") {
            {
                std::lock_guard lock(mutex_);
                windowsRefused_ = true;
            }
            log("windows: GNOME Shell keeps its window list to itself (" + reply.error +
                "); phones are offered the window in front");
        }
        return std::nullopt;
    }
    std::vector<platform_display::AppWindow> out;
    std::lock_guard lock(mutex_);
    // The focused window first: the list is front to back where it can be.
    std::stable_partition(list->begin(), list->end(), [](const ShellWindow& w) { return w.hasFocus; });
    for (const auto& w : *list) {
        // The shell's id is mapped to a number of our own that stays the same from call to call.
        // openGrabber() looks the id up again by that number.
        auto [it, added] = windowNumbers_.emplace(w.id, nextWindow_);
        if (added) ++nextWindow_;
        platform_display::AppWindow window;
        window.number = it->second;
        window.title = w.title;
        window.owner = !w.wmClass.empty() ? w.wmClass : w.appId;
        // ".desktop" has 8 characters: "editor.desktop" becomes "editor". The size test keeps a
        // bare ".desktop" from ending as an empty name.
        if (window.owner.size() > 8 && window.owner.ends_with(".desktop")) window.owner.resize(window.owner.size() - 8);
        window.onScreen = !w.hidden;
        // Width and height are real, but the origin is 0, 0 wherever the window stands.
        window.frame = {0, 0, w.width, w.height};
        out.push_back(std::move(window));
    }
    return out;
}

void MutterDesktop::run() {
    ::pthread_setname_np(::pthread_self(), "quillmere.gnome");
    std::unique_lock lock(mutex_);
    // A round does one thing and then starts over, because the lock was released meanwhile and the
    // state may have changed. A wanted session comes first, then the end of the live one, then a
    // stop that is due for confirmation; with none of these it sleeps.
    while (!stopping_) {
        if (wanted_) {
            wanted_ = false;
            // Set in the same locked step that clears wanted_, so remote() sees a start under way
            // and doesn't ask for a second one.
            starting_ = true;
            // startRemote() takes mutex_ itself and waits for mutter, so it must run unlocked.
            lock.unlock();
            std::string problem;
            auto remote = startRemote(&problem);
            lock.lock();
            starting_ = false;
            // Failed starts count too. A waiter in remote() looks for a changed number, so it
            // wakes on failure as well and finds the reason in startProblem_.
            ++attempts_;
            startProblem_ = problem;
            if (remote) {
                live_ = remote;
                lastUse_ = Clock::now();
            }
            started_.notify_all();
            lock.unlock();
            // Unlocked, since attach() calls into the session and may send an offer that was
            // waiting for it.
            if (remote) clipboard_->attach(remote->session);
            notify();
            lock.lock();
            continue;
        }
        if (live_) {
            const bool ended = live_->session->ended();
            // A use count of 1 means live_ is the last holder, so no capture depends on the
            // session. The linger time runs from the last remote() call that found or started it,
            // not from the end of a capture.
            const bool unused = live_.use_count() == 1 && Clock::now() - lastUse_ >= env_.linger;
            if (ended || unused) {
                auto gone = std::move(live_);
                const bool byPerson = ended && gone->session->closedByDesktop();
                const bool first = byPerson && takeStopLocked();
                lock.unlock();
                // Released after the unlock, because the callback that endCapturesWith() puts on a
                // session takes mutex_.
                gone.reset();  // stops the session
                log(!ended     ? "screen sharing: session closed (unused)"
                    : byPerson ? "screen sharing: GNOME ended the session (stopped from the top bar); nothing is "
                                 "shared until the person allows it again"
                               : "screen sharing: the session ended with mutter");
                if (first && env_.stopped) env_.stopped();
                notify();
                lock.lock();
                continue;
            }
        }
        // The stop counts as lasting if mutter and the bus are both still there once stopCheck has
        // passed. If either has gone, the desktop itself was going down and stopLasted is not
        // called.
        if (stopSeen_ && Clock::now() - *stopSeen_ >= env_.stopCheck) {
            stopSeen_.reset();
            const bool stayed = !gone_ && env_.bus->connected();
            lock.unlock();
            if (stayed && env_.stopLasted) env_.stopLasted();
            lock.lock();
            continue;
        }
        // The time limit matters: linger and stopCheck run out without anybody notifying, so the
        // loop has to look for itself.
        wake_.wait_for(lock, std::chrono::milliseconds(250));
    }
}

// The caller must hold mutex_. True for the first stop since allowAgain() and false after it, so
// run() and the onEnded callbacks, which can both see the same stop, report it once between them.
bool MutterDesktop::takeStopLocked() {
    if (stoppedByPerson_) return false;
    stoppedByPerson_ = true;
    stopSeen_ = Clock::now();
    return true;
}

// Lets remote() start sessions again and cancels a stopLasted report still to come. It starts
// nothing itself; the next remote() call does.
void MutterDesktop::allowAgain() {
    std::lock_guard lock(mutex_);
    stoppedByPerson_ = false;
    stopSeen_.reset();
}


void MutterDesktop::endAll() {
    std::vector<std::shared_ptr<RemoteSession>> sessions;
    {
        std::lock_guard lock(mutex_);
        // Taken from the watcher first: the shared session's end is ours, not the person's.
        if (live_) sessions.push_back(live_->session);
        live_.reset();
        for (const auto& weak : windowCasts_)
            if (auto cast = weak.lock()) sessions.push_back(cast->session);
        for (const auto& [id, weak] : virtuals_)
            if (auto entry = weak.lock()) sessions.push_back(entry->session);
    }
    // Ended without mutex_, which the onEnded callbacks take. The vector's strong references keep
    // the sessions alive until then.
    for (const auto& session : sessions) session->end();
    if (!sessions.empty()) log("screen sharing: every GNOME session ended (" + std::to_string(sessions.size()) + ")");
    notify();
}

// With `wait` false it marks the session as used or files a request, and returns null when none is
// running. With `wait` true it blocks until a start attempt is over. It must not be called with
// mutex_ held, nor with `wait` from run()'s thread, which would then wait for itself.
std::shared_ptr<MutterDesktop::Remote> MutterDesktop::remote(bool wait, std::string* problem) {
    std::unique_lock lock(mutex_);
    if (live_ && !live_->session->ended()) {
        lastUse_ = Clock::now();
        return live_;
    }
    if (gone_) {
        if (problem) *problem = "mutter is gone";
        return nullptr;
    }
    if (stoppedByPerson_) {
        if (problem) *problem = "the screen sharing was stopped at the computer";
        return nullptr;
    }
    // One request serves all callers, however many ask before the session is up.
    if (!starting_ && !wanted_) {
        wanted_ = true;
        wake_.notify_all();
    }
    if (!wait) return nullptr;
    // Read under the lock that also filed the request, so the attempt can't finish unnoticed. With
    // attempts_ at 4 the wait ends when it reaches 5, whether that start worked or not.
    const auto attempt = attempts_;
    // The start limit and the warm-up are waits startRemote() makes itself; the extra second is
    // for its other work.
    started_.wait_for(lock, env_.startLimit + env_.warmUp + std::chrono::seconds(1),
                      [&] { return stopping_ || attempts_ != attempt; });
    if (live_ && !live_->session->ended()) {
        lastUse_ = Clock::now();
        return live_;
    }
    // An unchanged count means no attempt finished within the wait; otherwise the attempt's own
    // reason is passed on.
    if (problem) *problem = attempts_ == attempt ? "mutter's session did not start in time" : startProblem_;
    return nullptr;
}

// Runs on run()'s thread without mutex_. The monitors are recorded before the session starts, and
// their streams are looked up by path after it, because that is when their nodes are read. A null
// result drops the session made so far.
std::shared_ptr<MutterDesktop::Remote> MutterDesktop::startRemote(std::string* problem) {
    const auto screens = monitors();
    if (screens.empty()) {
        if (problem) *problem = "mutter tells no monitors";
        return nullptr;
    }
    auto session = RemoteSession::create(env_.bus, problem);
    if (!session) return nullptr;
    std::set<std::uint32_t> virtualIds;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : virtuals_)
            if (!entry.expired()) virtualIds.insert(id);
    }
    auto remote = std::make_shared<Remote>();
    remote->session = session;
    std::vector<std::pair<platform_display::Monitor, std::string>> recorded;
    std::map<std::uint32_t, std::string> connectors;
    {
        std::lock_guard lock(mutex_);
        // Turns the table round, from id to connector. monitors() has just numbered the connectors
        // it listed, so the lookups below find theirs.
        for (const auto& [connector, id] : ids_) connectors[id] = connector;
    }
    for (const auto& monitor : screens) {
        if (virtualIds.count(monitor.id)) continue;  // a virtual monitor of ours records itself
        auto stream = session->record(RemoteSession::Source::monitor, connectors[monitor.id], std::nullopt, problem);
        // One monitor that can't be recorded fails the whole start.
        if (!stream) return nullptr;
        recorded.emplace_back(monitor, stream->path);
    }
    if (!session->start(problem, env_.startLimit)) return nullptr;
    // Weak, since the remote holds the session and the session holds this callback; a strong
    // reference would close the circle and neither would be freed.
    std::weak_ptr<Remote> weakRemote = remote;
    // The nodes are gathered when the session ends, not now: the list is still empty here, and
    // screenOf() can add to it later.
    endCapturesWith(session, [weakRemote] {
        std::vector<std::uint32_t> nodes;
        if (auto ended = weakRemote.lock()) {
            std::lock_guard lock(ended->mutex);
            for (const auto& screen : ended->screens) nodes.push_back(screen.node);
        }
        return nodes;
    });
    for (const auto& [monitor, path] : recorded) {
        auto stream = session->stream(path);
        // A monitor without a stream is left out; screenOf() can still try to record it when it is
        // asked for.
        if (!stream) continue;
        Screen screen;
        screen.id = monitor.id;
        screen.connector = connectors[monitor.id];
        screen.path = path;
        screen.node = stream->node;
        // The monitor's bounds serve until the stream tells both its position and its size, which
        // then take their place.
        screen.area = monitor.bounds;
        if (stream->parameters.position && stream->parameters.size)
            screen.area = {stream->parameters.position->first, stream->parameters.position->second,
                           stream->parameters.size->first, stream->parameters.size->second};
        remote->screens.push_back(std::move(screen));
    }
    // mutter makes the session's keyboard and pointer at their first events, which it drops: a
    // lone Shift, and the pointer nudged there and back.
    session->keyboardKeycode(evdevShift, true);
    session->keyboardKeycode(evdevShift, false);
    session->pointerMotion(1, 0);
    session->pointerMotion(-1, 0);
    // Gives mutter time to make the devices before remote() hands the session to a caller whose
    // first key would be lost.
    std::this_thread::sleep_for(env_.warmUp);
    log("screen sharing: GNOME session started (" + std::to_string(remote->screens.size()) +
        " monitor(s); the top bar shows it while it runs)");
    return remote;
}

// Id 0 takes the first screen, and monitors() puts the primary one first. The result is a copy,
// because the vector may grow and move its elements as soon as the lock is released.
std::optional<MutterDesktop::Screen> MutterDesktop::screenOf(Remote& remote, std::uint32_t id) {
    {
        std::lock_guard lock(remote.mutex);
        for (const auto& screen : remote.screens)
            if (screen.id == id || id == 0) return screen;
    }
    // A monitor that came after the session started: recorded now.
    const auto list = monitors();
    const auto found = std::find_if(list.begin(), list.end(), [&](const auto& m) { return m.id == id; });
    if (found == list.end()) return std::nullopt;
    std::string connector;
    {
        std::lock_guard lock(mutex_);
        // A search by value, as ids_ is keyed by connector.
        for (const auto& [name, known] : ids_)
            if (known == id) connector = name;
    }
    std::string problem;
    auto stream = remote.session->record(RemoteSession::Source::monitor, connector, std::nullopt, &problem);
    if (!stream) {
        log("screen sharing: monitor " + connector + " could not be recorded: " + problem);
        return std::nullopt;
    }
    Screen screen{id, connector, stream->path, stream->node, found->bounds};
    std::lock_guard lock(remote.mutex);
    remote.screens.push_back(screen);
    return screen;
}

// Makes the captures of a session end along with it. `nodes` is called at that moment, so it can
// name streams added after this call. The callback is stored in the session, hence the weak
// references to both the session and the desktop.
void MutterDesktop::endCapturesWith(const std::shared_ptr<RemoteSession>& session,
                                    std::function<std::vector<std::uint32_t>()> nodes) {
    std::weak_ptr<MutterDesktop> weak = weak_from_this();
    std::weak_ptr<RemoteSession> weakSession = session;
    session->onEnded([weak, weakSession, nodes = std::move(nodes)] {
        auto self = weak.lock();
        if (!self) return;
        // Whichever session the person stopped, they stopped the sharing: the shared session's
        // watcher above says so for it, this for a window's or a virtual monitor's.
        auto ended = weakSession.lock();
        if (ended && ended->closedByDesktop()) {
            bool first = false;
            {
                std::lock_guard lock(self->mutex_);
                first = self->takeStopLocked();
            }
            if (first && self->env_.stopped) self->env_.stopped();
            if (first) self->notify();
        }
        std::shared_ptr<platform_capture::PipeWireConnection> connection;
        {
            std::lock_guard lock(self->pipewireMutex_);
            // Copied out under its own lock, since pipewire() may put a new connection in its
            // place.
            connection = self->pipewire_;
        }
        for (const auto node : nodes())
            platform_capture::endPipeWireNode(connection, node, "GNOME ended the screen sharing");
        // Lets run() notice the end of the shared session now rather than at its next timed look.
        self->wake_.notify_all();
    });
}

std::shared_ptr<platform_capture::PipeWireConnection> MutterDesktop::pipewire(std::string* problem) {
    // Held while connecting, so two callers at once don't open two connections. A connection that
    // has died is replaced at the next call.
    std::lock_guard lock(pipewireMutex_);
    if (!pipewire_ || !pipewire_->alive()) pipewire_ = platform_capture::PipeWireConnection::openDaemon(problem);
    return pipewire_;
}

// Chooses among three sources: a window gets a new session, a virtual monitor uses the stream it
// already has, and any other id goes to the shared session. In all three, keepAlive ties what
// feeds the stream to the grabber's life.
OpenResult MutterDesktop::openGrabber(const platform_capture::CaptureTarget& target) {
    std::string problem;
    auto connection = pipewire(&problem);
    if (!connection) return failed(OpenError::unsupported, problem);
    platform_capture::PipeWireTarget stream;
    stream.showsCursor = target.showsCursor;
    stream.exclusion = target.exclusion;
    stream.startLimit = env_.startLimit;
    if (target.kind == platform_capture::CaptureTarget::Kind::window) {
        std::optional<std::uint64_t> window;
        // For frontWindow `window` stays empty, and no particular window is named to record(). Any
        // other number must have been given out by windows() before.
        if (target.id != frontWindow) {
            std::lock_guard lock(mutex_);
            for (const auto& [id, number] : windowNumbers_)
                if (number == target.id) window = id;
            if (!window) return failed(OpenError::missingSource, "no such window");
        }
        auto session = RemoteSession::create(env_.bus, &problem);
        if (!session) return failed(OpenError::unsupported, problem);
        auto recorded = session->record(RemoteSession::Source::window, {}, window, &problem);
        if (!recorded || !session->start(&problem, env_.startLimit))
            return failed(OpenError::missingSource, problem);
        auto started = session->stream(recorded->path);
        if (!started) return failed(OpenError::missingSource, "mutter gave the window's stream no node");
        endCapturesWith(session, [node = started->node] { return std::vector<std::uint32_t>{node}; });
        auto cast = std::make_shared<WindowCast>();
        cast->session = session;
        cast->path = recorded->path;
        static std::atomic<int> slot{0};
        const int size = started->parameters.size ? started->parameters.size->first : 0;
        const int height = started->parameters.size ? started->parameters.size->second : 0;
        // Slots repeat after 256 casts, which keeps every start below 1048576 + 256 * 65536 =
        // 17825792. With no size told, the area is 0 by 0 for now and holds no point.
        cast->area = {windowAreaBase + (slot++ % 256) * windowAreaStride, 0, size, height};
        {
            std::lock_guard lock(mutex_);
            windowCasts_.push_back(cast);
        }
        stream.node = started->node;
        stream.area = cast->area;
        stream.keepAlive = cast;
        auto opened = platform_capture::openPipeWireGrabber(connection, stream);
        // The grabber knows the picture's size even where the session's stream told none; from
        // here on pointerTarget() can match the window.
        if (opened.grabber && cast->area.empty()) {
            cast->area.width = opened.grabber->width();
            cast->area.height = opened.grabber->height();
        }
        return opened;
    }
    std::shared_ptr<Virtual> virtualMonitor;
    {
        std::lock_guard lock(mutex_);
        // An expired entry gives null here, and the id is then tried as a monitor of the shared
        // session.
        if (auto found = virtuals_.find(target.id); found != virtuals_.end()) virtualMonitor = found->second.lock();
    }
    if (virtualMonitor) {
        std::lock_guard lock(virtualMonitor->mutex);
        stream.node = virtualMonitor->node;
        stream.area = virtualMonitor->area;
        stream.keepAlive = virtualMonitor;
        return platform_capture::openPipeWireGrabber(connection, stream);
    }
    auto live = remote(true, &problem);
    if (!live) return failed(OpenError::noDisplay, problem);
    auto screen = screenOf(*live, target.id);
    if (!screen) return failed(OpenError::missingSource, "no such monitor");
    stream.node = screen->node;
    stream.area = screen->area;
    // This reference keeps the use count in run() above 1, so the session isn't closed as unused
    // while the capture lasts.
    stream.keepAlive = live;
    return platform_capture::openPipeWireGrabber(connection, stream);
}

// Tries the recorded windows, then the virtual monitors, then the shared session's screens, and
// gives the position relative to the stream found. A window in slot 3 starts at x 1245184, so the
// point 1245284, 50 becomes 100, 50 in its stream.
std::optional<MutterDesktop::PointerTarget> MutterDesktop::pointerTarget(int x, int y) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(windowCasts_, [](const auto& cast) { return cast.expired(); });
        for (const auto& weak : windowCasts_) {
            auto cast = weak.lock();
            if (cast && inside(cast->area, x, y))
                return PointerTarget{cast->session, cast->path, double(x - cast->area.x), double(y - cast->area.y)};
        }
        for (const auto& [id, weak] : virtuals_) {
            auto entry = weak.lock();
            if (!entry) continue;
            std::lock_guard entryLock(entry->mutex);
            if (entry->online && inside(entry->area, x, y))
                return PointerTarget{entry->session, entry->path, double(x - entry->area.x), double(y - entry->area.y)};
        }
    }
    // A point of the windows' areas that no window being recorded holds (its cast has ended, or
    // the device's picture is older than it) goes nowhere: on a monitor it would land at the
    // monitor's edge.
    if (x >= windowAreaBase) {
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            first = !strayPointerLogged_;
            strayPointerLogged_ = true;
        }
        if (first) log("input: a pointer position of a window no longer recorded is dropped");
        return std::nullopt;
    }
    // This can block while the shared session starts, so mutex_ has been released by now.
    auto live = remote(true);
    if (!live) return std::nullopt;
    std::lock_guard lock(live->mutex);
    const Screen* chosen = nullptr;
    for (const auto& screen : live->screens)
        if (inside(screen.area, x, y)) chosen = &screen;
    // A point outside all screens goes to the first one, relative to its corner: x = -5 on a
    // screen that starts at 0 stays -5.
    if (!chosen && !live->screens.empty()) chosen = &live->screens.front();
    if (!chosen) return std::nullopt;
    return PointerTarget{live->session, chosen->path, double(x - chosen->area.x), double(y - chosen->area.y)};
}

// Makes the monitor in a fixed order: note the connectors there are, record and start a session,
// attach a consumer of the wanted size, then poll until a connector appears that wasn't there
// before. On an early return the local entry goes, and its session and keeper with it.
std::unique_ptr<platform_display::VirtualMonitor> MutterDesktop::addVirtualMonitor(
    const platform_display::MonitorRequest& request, std::string* problem) {
    const auto fail = [problem](std::string why) -> std::unique_ptr<platform_display::VirtualMonitor> {
        if (problem) *problem = std::move(why);
        return nullptr;
    };
    std::string why;
    auto connection = pipewire(&why);
    if (!connection) return fail(why);
    // One at a time: the monitor that appears is the one asked for.
    std::lock_guard making(virtualMaking_);
    // The new monitor is recognised by its absence from this set, so it must be filled before the
    // session starts.
    std::set<std::string> before;
    for (const auto& m : monitors()) {
        std::lock_guard lock(mutex_);
        for (const auto& [connector, id] : ids_)
            if (id == m.id) before.insert(connector);
    }
    auto entry = std::make_shared<Virtual>();
    entry->name = request.name;
    entry->session = RemoteSession::create(env_.bus, &why);
    if (!entry->session) return fail(why);
    auto recorded = entry->session->record(RemoteSession::Source::virtualMonitor, {}, std::nullopt, &why);
    if (!recorded || !entry->session->start(&why, env_.startLimit)) return fail(why);
    auto started = entry->session->stream(recorded->path);
    if (!started) return fail("mutter gave the virtual monitor's stream no node");
    entry->path = recorded->path;
    entry->node = started->node;
    endCapturesWith(entry->session, [node = started->node] { return std::vector<std::uint32_t>{node}; });
    // The monitor comes when a consumer asks for a picture of its size.
    platform_capture::PipeWireTarget keeper;
    keeper.node = entry->node;
    keeper.showsCursor = false;
    keeper.size = std::pair{request.width, request.height};
    keeper.startLimit = env_.startLimit;
    // Its first picture waits for mutter to make the monitor, lay the desktop out again and draw
    // it; on a busy machine, and for some seconds after one of the host's remote-desktop sessions
    // ended (mutter then sends its other casts nothing for a while), that has taken over 5 s.
    keeper.pictureLimit = std::chrono::seconds(12);
    auto opened = platform_capture::openPipeWireGrabber(connection, keeper);
    if (!opened.grabber) return fail("the virtual monitor's stream: " + opened.detail);
    // Kept in the entry, because letting the grabber go would take away the consumer that holds
    // the monitor at its size.
    entry->keeper = std::move(opened.grabber);
    const auto until = Clock::now() + env_.startLimit;
    while (Clock::now() < until) {
        {
            std::lock_guard lock(mutex_);
            // Dropped on each round, so that a later monitors() call doesn't serve a list from
            // before the new monitor.
            monitorCache_.reset();
        }
        const auto logical = [&]() -> std::optional<std::vector<LogicalMonitor>> {
            // Asked directly, not through monitors(), because the connector and the bounds are
            // needed and monitors() gives out ids and composed names.
            auto reply = env_.bus->call(displayConfig, "GetCurrentState", {}, std::chrono::seconds(3),
                                        platform_dbus::noAutoStart);
            return reply.ok() ? readCurrentState(reply.message.get()) : std::nullopt;
        }();
        for (const auto& l : logical.value_or(std::vector<LogicalMonitor>{})) {
            if (before.count(l.connector)) continue;
            std::lock_guard lock(mutex_);
            entry->id = idOf(l.connector);
            std::lock_guard entryLock(entry->mutex);
            entry->connector = l.connector;
            entry->area = l.bounds;
            entry->online = true;
            // The table holds the entry weakly; the returned object and the captures own it.
            // Entries of monitors that have gone are cleared on the next line.
            virtuals_[entry->id] = entry;
            std::erase_if(virtuals_, [](const auto& kept) { return kept.second.expired(); });
        }
        if (entry->online) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!entry->online) return fail("mutter did not show the virtual monitor");
    log("virtual monitor " + entry->connector + " made at " + std::to_string(entry->area.width) + "x" +
        std::to_string(entry->area.height));
    return std::make_unique<MutterVirtualMonitor>(std::move(entry));
}

namespace {

// Input through mutter's remote-desktop sessions: the pointer through the session whose stream
// holds the point (the shared one's monitors, a virtual monitor's, a window's), buttons and the
// wheel through the one the pointer last moved on, keys through the shared one. Keys go as evdev
// codes (XKB keycode - 8), characters as keysyms (mutter picks the key and level).
class MutterInjector final : public platform_input::InputInjector {
public:
    // The strong reference keeps the desktop, and with it the session thread, alive as long as the
    // injector exists.
    explicit MutterInjector(std::shared_ptr<MutterDesktop> desktop) : desktop_(std::move(desktop)) {}

    void movePointer(int x, int y) override {
        // pointer() answers from this, so it tells the last place asked for, even when the move
        // itself was dropped.
        last_ = platform_input::PointerLocation{x, y};
        auto target = desktop_->pointerTarget(x, y);
        if (!target) return;
        // A session that has moved no pointer yet drops its first move.
        if (moved_.insert(target->session).second)
            target->session->pointerMotionAbsolute(target->path, target->x, target->y);
        target->session->pointerMotionAbsolute(target->path, target->x, target->y);
        // Remembered so that a click goes to the session that got the move, be it a window's, a
        // virtual monitor's or the shared one.
        pointerSession_ = target->session;
    }
    std::optional<platform_input::PointerLocation> pointer() override { return last_; }
    void button(unsigned xButton, bool down) override {
        const auto code = platform_input::evdevButtonOf(xButton);
        if (!code) return;
        if (auto session = pointerSession()) session->pointerButton(int(*code), down);
    }
    void wheel(unsigned xButton, unsigned clicks) override {
        // X reports wheel steps as buttons: 4 and 5 are vertical, 6 and 7 horizontal. Button 4
        // with 3 clicks becomes axis 0 with -3 steps, button 7 with 2 clicks axis 1 with 2.
        if (xButton < 4 || xButton > 7 || clicks == 0) return;
        auto session = pointerSession();
        if (!session) return;
        const std::uint32_t axis = xButton <= 5 ? 0 : 1;
        const int steps = (xButton == 4 || xButton == 6) ? -int(clicks) : int(clicks);
        session->pointerAxisDiscrete(axis, steps);
    }
    void key(unsigned xKeycode, bool down) override {
        // X keycodes lie 8 above the evdev codes: 38 goes out as 30. Anything below 8 would turn
        // negative and is dropped.
        if (xKeycode < 8 || xKeycode > 255) return;
        if (auto session = keyboard()) session->keyboardKeycode(int(xKeycode) - 8, down);
    }
    void typeKeysym(std::uint32_t keysym) override {
        auto session = keyboard();
        if (!session) return;
        // Press and release go out as a pair, so no key stays down.
        session->keyboardKeysym(keysym, true);
        session->keyboardKeysym(keysym, false);
    }
    void keysym(std::uint32_t keysym, bool down) override {
        if (auto session = keyboard()) session->keyboardKeysym(keysym, down);
    }
    // mutter turns no display off for other programs.
    bool displayOff() override { return false; }
    // Every call is sent as it is made.
    void flush() override {}
    void idle() override {}

private:
    // May block while the shared session starts; null when it can't, and the key is then dropped.
    std::shared_ptr<RemoteSession> keyboard() {
        auto live = desktop_->remote(true);
        return live ? live->session : nullptr;
    }
    std::shared_ptr<RemoteSession> pointerSession() {
        // Before the first move, or once that session has ended, buttons and the wheel fall back
        // to the shared session.
        if (auto session = pointerSession_.lock(); session && !session->ended()) return session;
        return keyboard();
    }

    std::shared_ptr<MutterDesktop> desktop_;
    std::optional<platform_input::PointerLocation> last_;
    std::weak_ptr<RemoteSession> pointerSession_;
    // Ordered by owner, so an entry keeps its place after its session has gone, and a new session
    // at the same address isn't taken for the old one.
    std::set<std::weak_ptr<RemoteSession>, std::owner_less<>> moved_;
};

}  // namespace

std::unique_ptr<platform_input::InputInjector> MutterDesktop::openInjector() {
    return std::make_unique<MutterInjector>(shared_from_this());
}

}  // namespace qm::platform_mutter
