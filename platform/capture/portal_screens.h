// The screens of a Wayland desktop through the desktop portal's ScreenCast: the one session the
// host records from, asked for once (the system's dialog, on the person's request) and
// remembered with the portal's restore token, which the caller keeps (the host's settings). While
// a token stands, a session starts without a dialog whenever a capture or the list of monitors
// needs it, and it ends some seconds after the last of them lets go. The monitors are the
// session's streams (ids 1, 2, ... in the portal's order; 0 also names the first).
//
// Thread-safe. Starting a session runs on a thread of its own ("quillmere.cast"); `changed` is
// called from there (or from the portal's thread) with no lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/capture/frame_grabber.h"
#include "platform/display/displays.h"
#include "platform/portal/permission.h"
#include "platform/portal/portal_bus.h"
#include "platform/portal/portal_messages.h"

namespace qm::platform_capture {

class PipeWireConnection;

class PortalScreens {
public:
    struct Environment {
        std::shared_ptr<platform_portal::PortalBus> bus;  // none: no portal here
        // The remembered answer (empty: none), and where each new one is kept (called on the
        // screen cast's thread; empty: the answer was refused and is forgotten).
        std::string restoreToken;
        std::function<void(const std::string&)> saveToken;
        std::function<void(std::string_view)> log;
        // The permission changed.
        std::function<void()> changed;
        // How long a session outlives its last user.
        std::chrono::milliseconds linger{10'000};
        // How long a capture waits for a session that starts without a dialog.
        std::chrono::milliseconds startLimit{4'000};
        // How long a start with a token may take before its dialog counts as open.
        std::chrono::milliseconds quietStart{1'000};
    };

    explicit PortalScreens(Environment environment);
    ~PortalScreens();
    PortalScreens(const PortalScreens&) = delete;
    PortalScreens& operator=(const PortalScreens&) = delete;

    platform_portal::Permission permission() const;
    // Shows the system's dialog (unless a session runs or one is starting); the answer comes
    // through `changed`.
    void ask();

    // The session's monitors; nothing without a grant.
    std::vector<platform_display::Monitor> monitors();
    // A monitor of the session ("window" targets: a window the person chose in the dialog).
    OpenResult openGrabber(const CaptureTarget& target);

    // For tests: whether a session runs now.
    bool sessionRunning() const;

    struct Live;

private:
    enum class Start { none, wanted, running };
    std::shared_ptr<Live> acquire(std::string* problem);
    void run();
    void startSession(const std::string& token);
    void log(const std::string& line) const;
    void notify() const;

    Environment env_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable started_;
    bool stopping_ = false;
    Start start_ = Start::none;
    bool dialogWanted_ = false;  // the person asked: start without the token
    std::chrono::steady_clock::time_point startBegan_{};
    bool startHasToken_ = false;
    std::shared_ptr<Live> live_;
    std::chrono::steady_clock::time_point unusedSince_{};
    std::optional<platform_portal::Permission> lastOutcome_;  // refused or failed
    std::uint64_t attempts_ = 0;
    std::thread thread_;
};

}  // namespace qm::platform_capture
