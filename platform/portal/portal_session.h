// One session of the desktop portal: a ScreenCast session (the screens as PipeWire streams) or a
// RemoteDesktop session (synthetic pointer and keyboard input, with screens of its own so that
// the pointer can be placed on them). Starting it shows the system's dialog unless a restore
// token stands for an earlier answer; the session lives until the object goes (or the portal ends
// it: the person stopped sharing). Notifications may be sent from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/portal/portal_bus.h"
#include "platform/portal/portal_messages.h"

namespace qm::platform_portal {

class PortalSession {
public:
    struct Request {
        enum class Kind { screenCast, remoteDesktop };
        Kind kind = Kind::screenCast;
        // What the person may choose to share (source_type bits); 0: no screens.
        std::uint32_t sourceTypes = source_type::monitor;
        bool multipleSources = true;
        // How the pointer travels with the picture; the portal's modes are checked first.
        std::uint32_t cursorMode = cursor_mode::metadata;
        // ScreenCast only: whether the answer is remembered, and the token of an earlier one.
        std::uint32_t persistMode = persist_mode::none;
        std::string restoreToken;
        // RemoteDesktop only: the devices asked for.
        std::uint32_t deviceTypes = device_type::keyboard | device_type::pointer;
    };

    struct Started {
        enum class Outcome { granted, refused, failed };
        Outcome outcome = Outcome::failed;
        std::string problem;                    // refused or failed: why
        std::unique_ptr<PortalSession> session;  // granted: the running session
        std::vector<PortalStream> streams;
        std::string restoreToken;  // the token that stands for this answer next time (it changes each time)
        std::uint32_t devices = 0;
    };

    // Why this desktop's portal cannot give a session of that kind at all (it cannot be started,
    // offers no such interface, no monitors to share, or no keyboard or pointer to control);
    // nothing when it can. Starts the portal where it is only activatable.
    static std::optional<std::string> missing(const std::shared_ptr<PortalBus>& bus, Request::Kind kind);
    // Creates and starts a session, waiting for the person's answer at most `answerLimit`. Asks
    // only for the source types, cursor mode and devices this portal offers.
    static Started start(const std::shared_ptr<PortalBus>& bus, const Request& request,
                         std::chrono::milliseconds answerLimit);
    // Closes the session.
    ~PortalSession();
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    const std::string& handle() const { return handle_; }
    Request::Kind kind() const { return kind_; }
    // The session's PipeWire connection, a file descriptor the caller owns; -1 with the reason.
    int openPipeWireRemote(std::string* problem);
    // Called once (on the portal's thread) when the portal ends the session.
    void onClosed(std::function<void()> closed);

    // RemoteDesktop input, delivered in the order sent without waiting for it; false when it could
    // not be queued. Positions are in the stream's own
    // logical pixels; buttons and keys are evdev codes; axis 0 is vertical, 1 horizontal.
    bool pointerMotionAbsolute(std::uint32_t streamNode, double x, double y);
    bool pointerMotion(double dx, double dy);
    bool pointerButton(int button, bool pressed);
    bool pointerAxisDiscrete(std::uint32_t axis, int steps);
    bool keyboardKeycode(int keycode, bool pressed);
    bool keyboardKeysym(std::uint32_t keysym, bool pressed);

private:
    PortalSession(std::shared_ptr<PortalBus> bus, std::string handle, Request::Kind kind)
        : bus_(std::move(bus)), handle_(std::move(handle)), kind_(kind) {}
    bool notify(const char* method, const PortalBus::Arguments& values);

    std::shared_ptr<PortalBus> bus_;
    std::string handle_;
    Request::Kind kind_;
};

}  // namespace qm::platform_portal
