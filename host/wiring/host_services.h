// The host's services put together around one HostServer: every service the sessions use is
// built here, fills the server hooks it answers and takes the message kinds it handles. The
// host program and the host driver build one HostServices, run installAll, build the server
// with hooks() and attach it.
//
// Everything here runs on the main executor, like the server.
#pragma once

#include "host/server/sessions/host_hooks.h"
#include "kit/coding/date.h"
#include "kit/input/geometry.h"
#include "kit/service_relay/service_relay.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qm::runtime {
class Executor;
}
namespace qm::settings {
class SettingsStore;
}
namespace qm::secret_store {
class SecretStore;
}
namespace qm::host::server {
class HostServer;
struct ShellHooks;
}
namespace qm::host::privacy {
class ScreenCover;
}
namespace qm::host::video {
class VideoHub;
class VideoChannel;
}
namespace qm::mesh {
class MeshStreamTransport;
}
namespace qm::platform_desktop {
class DesktopBackend;
}

namespace qm::host::services {

using Channel = server::HostHooks::Channel;
using Handler = std::function<void(const wire::WireMessage&, const Channel&)>;

// Where the screen and the remote input meet. A device's pointer input maps onto the screen area
// its video captures, and only a device whose video runs may start new input. The input service
// fills start, reset, releaseHeld and counters; the video service fills streaming and calls start
// when a session start or a source switch gives a channel's capture a non-empty size, and reset
// before a source switch. Empty members do nothing; with streaming empty there is no video
// service, and the input service maps a screen viewer's input onto the whole display from its
// session start.
struct ScreenInput {
    struct Counters {
        std::uint64_t taken = 0;          // messages the input path took, never lowered
        std::uint64_t repeatsPosted = 0;  // key repeats posted
        std::uint64_t refused = 0;        // messages its senders' policies refused, never lowered
    };
    // The channel's input maps onto `area` (global display coordinates) from now on; an earlier
    // mapping lets go of what it held first.
    std::function<void(const Channel&, input::Rect area)> start;
    // The channel's input mapping goes (letting go of what it held) and the held key stops
    // repeating, whichever device held it.
    std::function<void(const Channel&)> reset;
    // Every phone lets go of what it holds and no key repeats (a computer takes control).
    std::function<void()> releaseHeld;
    // Whether the channel watches a capture that runs with a known, non-empty size.
    std::function<bool(const Channel&)> streaming;
    std::function<Counters()> counters;
    // The same road for other computers' desktop sessions, under the viewing computer's policy
    // (desktop sharing's SessionInput); empty where this desktop takes no input.
    struct Computers {
        std::function<void(const Channel&, input::Rect area, const std::string& who)> start;
        std::function<void(const Channel&)> end;
        std::function<void(const Channel&)> release;
        std::function<void(const Channel&, const wire::WireMessage&, bool mayControl, bool streaming)> take;
        // This desktop takes remote input now (an injector, and the person's leave where it is asked).
        std::function<bool()> takesInput;
    } computers;
};

// Where the windows kept out of captures meet the video. The video service fills update; the
// privacy service makes the screen cover (none without a window system).
struct CaptureFilters {
    using Windows = std::set<std::uint32_t>;
    // Every display capture leaves out the cover's and the private windows (as the exclusion of
    // CapturePrivacy::shared() holds them now); `done` gets, on the main executor, the private
    // windows confirmed left out, or nothing on failure. Empty: no video.
    std::function<void(bool force, std::function<void(std::optional<Windows>)> done)> update;
    std::shared_ptr<privacy::ScreenCover> cover;
};

// Where other computers' desktop sessions meet the video. The video service fills hub (made on
// first use), viewer (the channel as the hub sees it) and release (the viewer leaves the hub);
// desktop sharing fills captureInterrupted, which the video service calls on the main executor
// when a channel's capture stopped.
struct SharedVideo {
    std::function<std::shared_ptr<video::VideoHub>()> hub;
    std::function<std::shared_ptr<video::VideoChannel>(const Channel&)> viewer;
    std::function<void(const Channel&)> release;
    std::function<void(const Channel&)> captureInterrupted;
};

// Where the services live. Tests give their own display, HOME and a manual executor.
struct ServiceEnvironment {
    runtime::Executor* executor = nullptr;
    settings::SettingsStore* settings = nullptr;
    std::shared_ptr<secret_store::SecretStore> secrets;
    // Host log lines; hostLog when empty.
    std::function<void(std::string_view)> log;
    // The window system the desktop services use (the program chooses X11 or Wayland at start);
    // none: the X server of `display`.
    std::shared_ptr<platform_desktop::DesktopBackend> desktop;
    // The X display of the desktop services when no backend is given; $DISPLAY when empty.
    // Services that need a display behave as a host without them when it cannot be opened.
    std::string display;
    // The user's home folder; $HOME when empty.
    std::filesystem::path home;
    // quillmered's control socket (restarts); the standard one when empty.
    std::string controlSocket;
    // The application's process-wide flags (the program's; none elsewhere): a coming power-off
    // or restart clears its relaunch flag.
    server::ShellHooks* shell = nullptr;
};

class HostServices {
public:
    explicit HostServices(ServiceEnvironment env);
    ~HostServices();
    HostServices(const HostServices&) = delete;
    HostServices& operator=(const HostServices&) = delete;

    // The hooks the services filled, for the server's constructor. The dispatch hook sends each
    // message kind to the one service that registered it; kinds nobody took are dropped.
    server::HostHooks hooks();
    // The server the hooks were given to; services reach it only from hook calls and later.
    void attach(server::HostServer& server) { server_ = &server; }
    server::HostServer& server() const { return *server_; }
    bool attached() const { return server_ != nullptr; }
    const ServiceEnvironment& environment() const { return env_; }
    // The window system: where the screen is captured, input sent and the displays listed.
    platform_desktop::DesktopBackend& desktop() const { return *env_.desktop; }
    void log(std::string_view line) const;

    // For the install functions: the message kinds a service handles (one service per kind),
    // the hooks it fills, and the objects that live as long as the services.
    void handle(std::string_view kind, Handler handler);
    bool handles(std::string_view kind) const { return handlers_.count(std::string(kind)) != 0; }
    // Every kind no service registered (the input path takes them and only counts them).
    void handleRest(Handler handler) { rest_ = std::move(handler); }
    server::HostHooks& hookSet() { return hooks_; }
    // The meeting point of the video and input services (see ScreenInput).
    ScreenInput& screenInput() { return screenInput_; }
    // The meeting point of capture privacy, the screen cover and the video (see CaptureFilters).
    CaptureFilters& captureFilters() { return captureFilters_; }
    // Every video pipeline asks its encoder for a key frame and its capture for the latest picture
    // again (after an unlock attempt, so devices see the screen as soon as the lock is gone). The
    // video service fills it; empty without one.
    std::function<void()>& refreshVideo() { return refreshVideo_; }
    // The meeting point of the video and desktop sharing (see SharedVideo).
    SharedVideo& sharedVideo() { return sharedVideo_; }
    // A device's stream to mesh port 22 of the session network, with the device's network key:
    // relayed to this computer's own sshd or refused. The console service fills it; the session
    // network closes such streams while it is empty.
    using SSHStreams =
        std::function<void(std::shared_ptr<mesh::MeshStreamTransport>, const std::array<std::uint8_t, 32>& peer)>;
    SSHStreams& sshStreams() { return sshStreams_; }
    // The SSH connections relayed through the private network now (the console service fills
    // `list`; empty: none) and who is told when they change (the program's popover).
    struct SSHConnections {
        std::function<std::vector<service_relay::Connection>()> list;
        std::function<void()> changed;
    };
    SSHConnections& sshConnections() { return sshConnections_; }
    // The files devices sent lately, newest first (the files service adds each one it saved; the
    // program's popover lists them, so a desktop without a notification service shows them too),
    // and who is told when the list changes.
    struct ReceivedFile {
        std::string name;
        std::string folder;
        coding::Date at;
        bool notified = false;  // the desktop's notification service took its notification
    };
    struct ReceivedFiles {
        static constexpr std::size_t kept = 5;
        std::vector<ReceivedFile> recent;
        std::function<void()> changed;
        void add(ReceivedFile file);
        void clear();
    };
    ReceivedFiles& receivedFiles() { return receivedFiles_; }
    // Adds `more` after whatever the hook already does (hooks that several services answer:
    // session end, permissions withdrawn, removal, ticks).
    template <class... A>
    static void chain(std::function<void(A...)>& hook, std::type_identity_t<std::function<void(A...)>> more) {
        if (!hook) {
            hook = std::move(more);
            return;
        }
        hook = [first = std::move(hook), then = std::move(more)](A... args) {
            first(args...);
            then(args...);
        };
    }
    template <class T>
    T& keep(std::shared_ptr<T> object) {
        T& ref = *object;
        kept_.push_back(std::move(object));
        return ref;
    }

private:
    ServiceEnvironment env_;
    server::HostServer* server_ = nullptr;
    server::HostHooks hooks_;
    ScreenInput screenInput_;
    CaptureFilters captureFilters_;
    std::function<void()> refreshVideo_;
    SharedVideo sharedVideo_;
    SSHStreams sshStreams_;
    SSHConnections sshConnections_;
    ReceivedFiles receivedFiles_;
    std::map<std::string, Handler, std::less<>> handlers_;
    Handler rest_;
    std::vector<std::shared_ptr<void>> kept_;
};

// Each service's install function, in the order installAll runs them. A service that cannot run
// here (no display, no daemon) installs what still works and logs why once.
void installDesktopSession(HostServices& services);  // front application, display wake, text focus
void installInput(HostServices& services);
void installVideo(HostServices& services);
void installSound(HostServices& services);  // the computer's sound for the devices that listen
void installPrivacy(HostServices& services);    // capture privacy's filters, the screen cover
void installClipboard(HostServices& services);
void installFiles(HostServices& services);
void installOutgoing(HostServices& services);  // files to phones: transfers and the hand-in
void installConsole(HostServices& services);
void installControl(HostServices& services);
void installNetwork(HostServices& services);
void installReach(HostServices& services);
void installDeviceList(HostServices& services);
void installPresence(HostServices& services);
void installSessionMesh(HostServices& services);  // the phones' session node on UDP 47021
void installGrants(HostServices& services);  // grant letters with the other computers, TCP 47111
void installMacRoster(HostServices& services);  // rosters of linked computers, TCP 47110
void installInviteRequests(HostServices& services);  // command-line invites through the request folder
void installInvites(HostServices& services);  // what invites made here ask of the other services
void installInviteMesh(HostServices& services);  // invited devices away from home, UDP 47022
void installDesktopSharing(HostServices& services);  // other computers view this screen, TCP 47021
void installAll(HostServices& services);

// The window system, chosen once from the session and logged ("desktop: ..."): a Wayland
// desktop (GNOME's own screen cast and remote desktop where mutter answers, a wlroots
// compositor's interfaces, else its portal and PipeWire), or the X server of `x11Display`
// ($DISPLAY when empty; a name given always means X). The portal's remembered answer is kept in
// the settings under screenCastTokenKey, the person's grants on GNOME under
// gnomeScreenSharingKey and gnomeRemoteControlKey, and the person's stop from GNOME's top bar
// under gnomeSharingStoppedKey (each written only when it changes); waylandBackendKey "portal" (or
// QUILLMERE_WAYLAND_BACKEND=portal) keeps to the portal on every Wayland desktop.
inline constexpr const char* screenCastTokenKey = "screenCastRestoreToken";
inline constexpr const char* gnomeScreenSharingKey = "gnomeScreenSharingAllowed";
inline constexpr const char* gnomeRemoteControlKey = "gnomeRemoteControlAllowed";
inline constexpr const char* gnomeSharingStoppedKey = "gnomeSharingStopped";
inline constexpr const char* waylandBackendKey = "waylandBackend";
std::shared_ptr<platform_desktop::DesktopBackend> chooseDesktop(runtime::Executor& executor,
                                                                settings::SettingsStore& settings,
                                                                std::string x11Display = {});

}  // namespace qm::host::services
