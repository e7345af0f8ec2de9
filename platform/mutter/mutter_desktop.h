// A GNOME desktop (mutter, with GNOME Shell or bare) through mutter's own D-Bus interfaces, which
// answer any program of the session without a dialog: the logical monitors (DisplayConfig), one
// shared remote-desktop session recording every monitor (ScreenCast and RemoteDesktop, the pointer
// as stream metadata) for captures, input and the clipboard, a session of its own for each
// virtual monitor and each window recorded, and the shell's window list where it tells it.
//
// The shared session starts when a capture, an injector or the clipboard needs it and ends
// `linger` after the last of them let go, so the desktop's sharing indicator shows while devices
// watch or control, and not otherwise. mutter's sessions end with our bus connection.
//
// Thread-safe. The shared session is started and ended on a thread of its own ("quillmere.gnome");
// `changed` is called from there with no lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/capture/frame_grabber.h"
#include "platform/dbus/bus.h"
#include "platform/display/displays.h"
#include "platform/display/virtual_monitor.h"
#include "platform/input/input_injector.h"
#include "platform/mutter/mutter_values.h"
#include "platform/mutter/remote_session.h"

namespace qm::platform_capture {
class PipeWireConnection;
}

namespace qm::platform_mutter {

class MutterClipboard;
struct WindowCast;

class MutterDesktop : public std::enable_shared_from_this<MutterDesktop> {
public:
    struct Environment {
        std::shared_ptr<platform_dbus::Bus> bus;
        std::function<void(std::string_view)> log;
        // The shared session started or ended.
        std::function<void()> changed;
        // The person stopped the shared session at the desktop (GNOME's top bar); called before
        // `changed`. From then on it starts again only after allowAgain(). `stopLasted` follows
        // once mutter stayed `stopCheck` after it (not a mutter closing its sessions as it quit).
        std::function<void()> stopped;
        std::function<void()> stopLasted;
        std::chrono::milliseconds stopCheck{2'000};
        std::chrono::milliseconds linger{10'000};
        // How long a start may take (mutter's answers and the streams' nodes).
        std::chrono::milliseconds startLimit{4'000};
        // The pause after the warm-up key, before a new session is used.
        std::chrono::milliseconds warmUp{300};
    };

    // Nothing, with the reason, unless mutter's ScreenCast and RemoteDesktop answer on the bus.
    static std::shared_ptr<MutterDesktop> open(Environment environment, std::string* problem);
    ~MutterDesktop();
    MutterDesktop(const MutterDesktop&) = delete;
    MutterDesktop& operator=(const MutterDesktop&) = delete;

    // Whether mutter still answers.
    bool alive() const;
    // Whether the shared session runs now (the desktop shows that the screen is shared).
    bool sharing() const;

    // The logical monitors; ids are ours, each connector's for as long as this lives (from 1).
    std::vector<platform_display::Monitor> monitors();
    // The windows as the shell tells them (ids ours); nothing where it tells none (bare mutter,
    // or a shell that keeps its list to itself) and the window in front is all there is: see
    // frontWindow.
    std::optional<std::vector<platform_display::AppWindow>> windows();
    // The number that stands for "the window with the focus" where no list is told.
    static constexpr std::uint32_t frontWindow = 0x7fff0001;

    // A monitor (the shared session's stream of it, or a virtual monitor's own) or a window (a
    // session of its own, for as long as the grabber lives).
    platform_capture::OpenResult openGrabber(const platform_capture::CaptureTarget& target);
    std::unique_ptr<platform_input::InputInjector> openInjector();
    std::unique_ptr<platform_display::VirtualMonitor> addVirtualMonitor(const platform_display::MonitorRequest& request,
                                                                        std::string* problem);
    MutterClipboard& clipboard() { return *clipboard_; }

    struct Screen {
        std::uint32_t id = 0;
        std::string connector;
        std::string path;  // the stream, for pointer input
        std::uint32_t node = 0;
        platform_display::Rect area;
    };
    // The shared session with its monitors' streams.
    struct Remote {
        std::shared_ptr<RemoteSession> session;
        std::mutex mutex;  // guards screens
        std::vector<Screen> screens;
    };
    // The shared session, started when needed: with `wait`, waiting for the start (at most the
    // start limit); without, only asked for. Each call counts as a use that keeps it running.
    // Once the person has stopped the sharing (GNOME's top bar), nothing starts it again until
    // allowAgain().
    std::shared_ptr<Remote> remote(bool wait, std::string* problem = nullptr);
    void allowAgain();
    // Ends every session now (the shared one, each window's and each virtual monitor's): their
    // captures end, and input goes nowhere until a new one starts.
    void endAll();

    // Where pointer input at a point of the desktop goes: the session, the stream and the point
    // in the stream's own pixels. Nothing when no session can take it.
    struct PointerTarget {
        std::shared_ptr<RemoteSession> session;
        std::string path;
        double x = 0;
        double y = 0;
    };
    std::optional<PointerTarget> pointerTarget(int x, int y);

    struct Virtual;

private:
    explicit MutterDesktop(Environment environment);
    void run();
    std::shared_ptr<Remote> startRemote(std::string* problem);
    std::uint32_t idOf(const std::string& connector);
    std::optional<Screen> screenOf(Remote& remote, std::uint32_t id);
    std::shared_ptr<platform_capture::PipeWireConnection> pipewire(std::string* problem);
    // When mutter ends `session` (the person stopped it), the captures of its nodes end too.
    void endCapturesWith(const std::shared_ptr<RemoteSession>& session, std::function<std::vector<std::uint32_t>()> nodes);
    void log(const std::string& line) const;
    void notify() const;

    Environment env_;
    std::vector<platform_dbus::Subscription> subscriptions_;
    std::unique_ptr<MutterClipboard> clipboard_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable started_;
    bool stopping_ = false;
    bool wanted_ = false;
    bool starting_ = false;
    std::string startProblem_;
    std::uint64_t attempts_ = 0;
    std::shared_ptr<Remote> live_;
    std::chrono::steady_clock::time_point lastUse_{};
    bool gone_ = false;  // mutter left the bus
    bool stoppedByPerson_ = false;  // GNOME ended the shared session; nothing starts it until allowed again
    std::optional<std::chrono::steady_clock::time_point> stopSeen_;  // to be told as lasting
    // Takes the person's stop (caller holds mutex_; false when it was taken already).
    bool takeStopLocked();
    // Monitors: ours by connector, the last list read (dropped when mutter says they changed).
    std::map<std::string, std::uint32_t> ids_;
    std::uint32_t nextId_ = 1;
    std::optional<std::vector<LogicalMonitor>> monitorCache_;
    // The virtual monitors alive now, by id.
    std::map<std::uint32_t, std::weak_ptr<Virtual>> virtuals_;
    std::mutex virtualMaking_;  // one virtual monitor made at a time: its connector is the new one
    // The windows being recorded, each on its own session.
    std::vector<std::weak_ptr<WindowCast>> windowCasts_;
    bool strayPointerLogged_ = false;  // a position in no window's area was logged
    // Windows: ours by mutter's id; whether the shell refused its list.
    std::map<std::uint64_t, std::uint32_t> windowNumbers_;
    std::uint32_t nextWindow_ = 1;
    bool windowsRefused_ = false;
    std::mutex pipewireMutex_;
    std::shared_ptr<platform_capture::PipeWireConnection> pipewire_;
    std::thread thread_;
};

}  // namespace qm::platform_mutter
