// A connection to a message bus (the session bus, the system bus, or one at an address) that
// every D-Bus user in platform/ shares: one connection per bus, read by one thread of its own
// ("quillmere.dbus"). Method calls may come from any thread and wait at most their time-out;
// asynchronous calls, signal subscriptions, name-owner watches and the end of the connection
// are told on the bus's thread, with no lock of the bus held, never after their Subscription is
// gone (dropping one from another thread waits for a handler that is running).
//
// The address is read when a connection is asked for ($DBUS_SESSION_BUS_ADDRESS,
// $DBUS_SYSTEM_BUS_ADDRESS or the standard system socket); without a session bus address
// nothing is started in its place.
#pragma once

#include <dbus/dbus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/dbus/message.h"

namespace qm::platform_dbus {

// Whom a call is for: the service's bus name, the object and the interface of the method.
struct Object {
    std::string service;
    std::string path;
    std::string interface;
};

struct Reply {
    Message message;        // the method's return; none on failure
    std::string errorName;  // the D-Bus error's name ("org.freedesktop.DBus.Error.NoReply" when none came)
    std::string error;      // its own text ("Interactive authentication required."), or its name

    bool ok() const { return message != nullptr; }
    // The first argument of the return; false when it has none.
    bool arguments(DBusMessageIter& it) const;
};

enum CallFlag : unsigned {
    // The service may ask the person (polkit's dialog) before it answers.
    allowInteraction = 1u << 0,
    // The service is not started for the call when it does not run (no D-Bus activation).
    noAutoStart = 1u << 1,
};

// What a signal handler is given: the signal, valid during the call.
using SignalHandler = std::function<void(DBusMessage* signal)>;

class Bus;

// Keeps a handler registered, and its bus connected, while it lives; moving it moves the
// registration.
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();
    void reset();
    explicit operator bool() const { return id_ != 0; }

private:
    friend class Bus;
    Subscription(std::shared_ptr<Bus> bus, std::uint64_t id) : bus_(std::move(bus)), id_(id) {}
    std::shared_ptr<Bus> bus_;
    std::uint64_t id_ = 0;
};

class Bus : public std::enable_shared_from_this<Bus> {
public:
    enum class Kind { session, system };
    // The bus of that kind as the environment names it now; nothing, with the reason, when it
    // cannot be reached.
    static std::shared_ptr<Bus> open(Kind kind, std::string* problem = nullptr);
    // The bus at `address` (empty: the session bus).
    static std::shared_ptr<Bus> at(const std::string& address, std::string* problem = nullptr);
    // Where the environment says that kind of bus is; empty, with the reason, when it says none.
    static std::string address(Kind kind, std::string* problem = nullptr);

    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // A method call, waited for at most `timeout`.
    Reply call(const Object& to, const char* method, const Arguments& arguments = {},
               std::chrono::milliseconds timeout = std::chrono::seconds(5), unsigned flags = 0);
    // A method call whose answer (or failure, after `timeout` or when the bus goes away) comes to
    // `done` on the bus's thread, exactly once; never once this Bus is dropped. False when it
    // could not be sent (`done` is not called then).
    bool callAsync(const Object& to, const char* method, const Arguments& arguments,
                   std::chrono::milliseconds timeout, std::function<void(Reply)> done, unsigned flags = 0);
    // A call built now and sent later with call(message, ...): for callers that queue their calls.
    static Message methodCall(const Object& to, const char* method, const Arguments& arguments = {}, unsigned flags = 0);
    Reply call(const Message& message, std::chrono::milliseconds timeout);
    // A method call that wants no answer; false when it could not be sent.
    bool send(const Object& to, const char* method, const Arguments& arguments = {});

    // org.freedesktop.DBus.Properties.Get of `name` in `to.interface`: the reply's first argument
    // is the variant.
    Reply property(const Object& to, const char* name, std::chrono::milliseconds timeout = std::chrono::seconds(3));

    // Whether some connection owns `name` now.
    bool hasOwner(const std::string& name);
    // Starts the service that owns `name` when the bus can (D-Bus activation); true when it
    // runs now.
    bool startService(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Signals of `interface`.`member` (empty: any), from `sender` (a bus name; empty: any), at
    // `path` (empty: any), whose first argument is `arg0` (empty: any string or none).
    struct Rule {
        std::string sender;
        std::string interface;
        std::string member;
        std::string path;
        std::string arg0;
    };
    Subscription subscribe(Rule rule, SignalHandler handler);
    // Told whether `name` has an owner each time that changes.
    Subscription watchNameOwner(const std::string& name, std::function<void(bool owned)> changed);
    // Told once when the connection ends (the bus went away); at once when it has ended.
    Subscription onClosed(std::function<void()> closed);

    bool connected() const;
    const std::string& uniqueName() const { return uniqueName_; }

private:
    struct Core;
    friend class Subscription;
    explicit Bus(std::shared_ptr<Core> core, std::string uniqueName);
    static std::shared_ptr<Bus> connect(const std::string& address, std::string* problem);
    void unsubscribe(std::uint64_t id);

    std::shared_ptr<Core> core_;
    std::string uniqueName_;
};

}  // namespace qm::platform_dbus
