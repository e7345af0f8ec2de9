// The desktop portal (org.freedesktop.portal.Desktop) on the session bus, over the connection
// platform/dbus shares. Method calls and one-way sends may come from any thread and go out at
// once; posted calls go out in order from a thread of their own ("quillmere.prtq"). The answers
// of Request objects, which take as long as a person takes to answer a dialog, and the sessions'
// Closed signals come on the bus's thread and are handed to the thread waiting for them
// (answers) or to the registered handler (Closed, called on that thread with no lock held).
// Closing the bus, or the bus going away, wakes every waiter with no answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/dbus/bus.h"
#include "platform/portal/portal_messages.h"

namespace qm::platform_portal {

using platform_dbus::Message;

inline constexpr const char* portalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* portalPath = "/org/freedesktop/portal/desktop";

class PortalBus {
public:
    // The bus of $DBUS_SESSION_BUS_ADDRESS (or `address`); nothing, with the reason, when there is
    // none to connect to.
    static std::shared_ptr<PortalBus> connect(std::string* problem, const std::string& address = {});
    ~PortalBus();
    PortalBus(const PortalBus&) = delete;
    PortalBus& operator=(const PortalBus&) = delete;

    // Starts the portal service where the bus only knows how to (D-Bus activation: on a fresh
    // session nothing has called it yet), and waits until it runs, at most `limit` or until the
    // bus closes or its requests are abandoned; nothing when it runs, else why not.
    std::optional<std::string> startPortal(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // A u32 property of one of the portal's interfaces (its version, the source types it offers).
    std::optional<std::uint32_t> property(const char* interface, const char* name);

    using Arguments = platform_dbus::Arguments;
    using Reply = platform_dbus::Reply;
    // A method of the portal's desktop object (or of `path`), waited for at most `timeout`.
    Reply call(const char* interface, const char* method, const Arguments& arguments,
               std::chrono::milliseconds timeout = std::chrono::seconds(5), const char* path = portalPath);
    // A method sent without waiting for (or wanting) an answer; false when it could not be sent.
    bool send(const char* interface, const char* method, const Arguments& arguments, const char* path = portalPath);
    // A method that must reach the portal's backend in the order posted (input events: a key's
    // release must not overtake its press). The portal handles each call on a thread of a pool,
    // so two calls in flight may overtake each other: each posted call leaves once the portal has
    // answered the one before. The caller does not wait; false when it could not be queued.
    bool post(const char* interface, const char* method, const Arguments& arguments, const char* path = portalPath);

    using RequestArguments = std::function<bool(DBusMessageIter&, const std::string& handleToken)>;
    struct Answer {
        std::optional<PortalResponse> response;  // none: failed (see problem)
        std::string problem;
    };
    // A method that answers through a Request object: `arguments` puts `handleToken` into its
    // options. Waits for the Response signal until `limit` passes or the bus closes.
    Answer request(const char* interface, const char* method, const RequestArguments& arguments,
                   std::chrono::milliseconds limit);

    // Calls `closed` (on the bus's thread) when the portal ends the session at `sessionPath`
    // (the person stopped sharing, say). One handler per session; forget drops it.
    void watchSession(const std::string& sessionPath, std::function<void()> closed);
    void forgetSession(const std::string& sessionPath);

    // Wakes every request waiting for an answer, and makes later ones fail at once: the owner is
    // going, and sessions may still be closed over the bus.
    void abandonRequests();
    // Stops listening and wakes every waiter; the destructor does it too.
    void close();
    bool connected() const;

private:
    struct Waiter;
    PortalBus() = default;
    void deliverPosted();
    void takeResponse(DBusMessage* signal);
    void sessionClosed(DBusMessage* signal);
    void busEnded();

    std::shared_ptr<platform_dbus::Bus> bus_;
    std::string uniqueName_;
    platform_dbus::Subscription responses_, closings_, ended_;

    mutable std::mutex mutex_;
    std::condition_variable answered_;
    bool closed_ = false;
    bool abandoned_ = false;
    std::map<std::string, Waiter*> waiters_;  // by Request path
    std::map<std::string, std::function<void()>> sessions_;
    std::deque<Message> posted_;  // built when posted
    std::condition_variable postedReady_;
    std::thread poster_;
};

}  // namespace qm::platform_portal
