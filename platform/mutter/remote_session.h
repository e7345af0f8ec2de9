// One remote-desktop session of mutter (org.gnome.Mutter.RemoteDesktop) with the screen-cast
// session linked to it (org.gnome.Mutter.ScreenCast): its streams are what is recorded (a
// monitor, a window, a virtual monitor), each a PipeWire node of the session's daemon, and input
// and the clipboard go through it. mutter asks nobody; while a session runs, the desktop shows
// that the screen is shared. A session lasts until the object goes (it is stopped) or mutter ends
// it (the person stopped sharing from the top bar, or mutter went away).
//
// Thread-safe. Calls wait for mutter at most a few seconds; input goes without waiting, in the
// order sent (mutter takes one connection's calls in order). `onEnded` and the clipboard's
// handlers run on the bus's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dbus/bus.h"
#include "platform/mutter/mutter_values.h"

namespace qm::platform_mutter {

inline constexpr const char* screenCastService = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* remoteDesktopService = "org.gnome.Mutter.RemoteDesktop";

class RemoteSession {
public:
    struct Stream {
        std::string path;        // names the stream to pointer input
        std::uint32_t node = 0;  // its PipeWire node
        StreamParameters parameters;
    };
    enum class Source { monitor, window, virtualMonitor };

    // Creates both sessions (not started); nothing, with the reason, when mutter refuses.
    static std::shared_ptr<RemoteSession> create(std::shared_ptr<platform_dbus::Bus> bus, std::string* problem);
    ~RemoteSession();
    RemoteSession(const RemoteSession&) = delete;
    RemoteSession& operator=(const RemoteSession&) = delete;

    // Records a monitor (by connector; empty: the primary one), a window (by mutter's id; none:
    // the one with the focus) or a new virtual monitor, with the pointer as metadata. Recorded
    // before the start, the stream's node comes with it (see stream()); after it, at once.
    // Nothing, with the reason, when mutter refuses or gives no node within `limit`.
    std::optional<Stream> record(Source source, const std::string& connector, std::optional<std::uint64_t> window,
                                 std::string* problem, std::chrono::milliseconds limit = std::chrono::seconds(4));
    // Starts the session and waits (at most `limit`) for the nodes of the streams recorded so far.
    bool start(std::string* problem, std::chrono::milliseconds limit = std::chrono::seconds(4));
    // A stream recorded before the start, as it stands now.
    std::optional<Stream> stream(const std::string& path) const;

    bool ended() const;
    // Whether mutter closed it while still there (the person stopped it at the desktop), rather
    // than going away or our ending it.
    bool closedByDesktop() const;
    // Stops the session now, as mutter ending it would: `onEnded` is called, and it counts as ended.
    void end();
    // Called once when mutter ends the session (not when it is stopped by dropping it).
    void onEnded(std::function<void()> ended);

    // Input. Positions are in the stream's own pixels; buttons and keys are evdev codes; axis 0
    // is vertical, 1 horizontal.
    void pointerMotionAbsolute(const std::string& streamPath, double x, double y);
    void pointerMotion(double dx, double dy);
    void pointerButton(int button, bool pressed);
    void pointerAxisDiscrete(std::uint32_t axis, int steps);
    void keyboardKeycode(int keycode, bool pressed);
    void keyboardKeysym(std::uint32_t keysym, bool pressed);

    // The clipboard: from now on `owner` hears of each new content of the clipboard and
    // `transfer` of each request for ours. False when mutter refuses.
    bool enableClipboard(std::function<void(const SelectionOwner&)> owner,
                         std::function<void(const SelectionTransfer&)> transfer);
    // Offers our content in `mimeTypes` (the clipboard is then ours).
    bool setSelection(const std::vector<std::string>& mimeTypes);
    // A descriptor to read the content in `mimeType` from (closed at its end), or one to write
    // ours to for the request `serial`; none, with the reason, when mutter refuses.
    platform_dbus::OwnedFd selectionRead(const std::string& mimeType, std::string* problem);
    platform_dbus::OwnedFd selectionWrite(std::uint32_t serial, std::string* problem);
    void selectionWriteDone(std::uint32_t serial, bool success);

private:
    RemoteSession(std::shared_ptr<platform_dbus::Bus> bus, std::string remotePath, std::string castPath);
    platform_dbus::Object remote() const;
    platform_dbus::Object cast() const;
    void ended(const char* why);
    std::optional<std::uint32_t> waitForNode(const std::string& path, std::chrono::steady_clock::time_point until);

    std::shared_ptr<platform_dbus::Bus> bus_;
    const std::string remotePath_;
    const std::string castPath_;
    std::vector<platform_dbus::Subscription> subscriptions_;

    mutable std::mutex mutex_;
    std::condition_variable nodeAdded_;
    bool started_ = false;
    bool ended_ = false;
    bool stopped_ = false;
    bool closedByDesktop_ = false;
    std::function<void()> onEnded_;
    std::map<std::string, Stream> streams_;  // by path
    std::vector<platform_dbus::Subscription> streamSubscriptions_;
    std::vector<platform_dbus::Subscription> clipboardSubscriptions_;
};

}  // namespace qm::platform_mutter
