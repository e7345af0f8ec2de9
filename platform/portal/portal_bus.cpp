#include "platform/portal/portal_bus.h"

#include <pthread.h>

#include <atomic>

namespace qm::platform_portal {

struct PortalBus::Waiter {
    std::optional<PortalResponse> response;
    bool done = false;
};

namespace {

constexpr const char* requestInterface = "org.freedesktop.portal.Request";
constexpr const char* sessionInterface = "org.freedesktop.portal.Session";

platform_dbus::Object portal(const char* interface, const char* path = portalPath) {
    return {portalService, path, interface};
}

// Request and session objects are named by the connection and the token: every PortalBus of the
// process shares the connection, so the tokens are counted once for all of them.
std::atomic<std::uint64_t> nextToken{1};

}  // namespace

std::shared_ptr<PortalBus> PortalBus::connect(std::string* problem, const std::string& address) {
    auto bus = platform_dbus::Bus::at(address, problem);
    if (!bus) return nullptr;
    std::shared_ptr<PortalBus> portalBus(new PortalBus());
    portalBus->bus_ = bus;
    portalBus->uniqueName_ = bus->uniqueName();
    // The handlers end with the subscriptions, which this object holds: they never outlive it.
    PortalBus* self = portalBus.get();
    portalBus->responses_ = bus->subscribe({portalService, requestInterface, "Response", "", ""},
                                           [self](DBusMessage* signal) { self->takeResponse(signal); });
    portalBus->closings_ = bus->subscribe({portalService, sessionInterface, "Closed", "", ""},
                                          [self](DBusMessage* signal) { self->sessionClosed(signal); });
    if (!portalBus->responses_ || !portalBus->closings_) {
        if (problem) *problem = "the session bus refused our signal rules";
        return nullptr;
    }
    portalBus->ended_ = bus->onClosed([self] { self->busEnded(); });
    return portalBus;
}

PortalBus::~PortalBus() { close(); }

void PortalBus::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    answered_.notify_all();
    postedReady_.notify_all();
    responses_.reset();
    closings_.reset();
    ended_.reset();
    if (poster_.joinable()) {
        if (poster_.get_id() == std::this_thread::get_id()) poster_.detach();
        else poster_.join();
    }
}

void PortalBus::abandonRequests() {
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
    }
    answered_.notify_all();
}

bool PortalBus::connected() const {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
    }
    return bus_ && bus_->connected();
}

void PortalBus::busEnded() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    answered_.notify_all();
    postedReady_.notify_all();
}

void PortalBus::takeResponse(DBusMessage* signal) {
    const char* path = dbus_message_get_path(signal);
    if (!path) return;
    auto response = readResponse(signal);
    {
        std::lock_guard lock(mutex_);
        const auto found = waiters_.find(path);
        if (found == waiters_.end()) return;
        found->second->response = std::move(response);
        found->second->done = true;
    }
    answered_.notify_all();
}

void PortalBus::sessionClosed(DBusMessage* signal) {
    const char* path = dbus_message_get_path(signal);
    if (!path) return;
    std::function<void()> closed;
    {
        std::lock_guard lock(mutex_);
        const auto found = sessions_.find(path);
        if (found == sessions_.end()) return;
        closed = std::move(found->second);
        sessions_.erase(found);
    }
    if (closed) closed();
}

std::optional<std::string> PortalBus::startPortal(std::chrono::milliseconds limit) {
    if (!connected()) return std::string("the session bus is gone");
    // A portal that runs answers at once; the bus starts only what it may activate, also when it
    // runs already.
    if (bus_->hasOwner(portalService)) return std::nullopt;
    // An activation takes as long as the portal takes to start: the wait ends early when the
    // owner goes.
    struct Start {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Reply> reply;
    };
    auto start = std::make_shared<Start>();
    const platform_dbus::Object bus{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};
    if (!bus_->callAsync(bus, "StartServiceByName", platform_dbus::arguments(std::string(portalService), std::uint32_t{0}),
                         limit, [start](Reply reply) {
                             {
                                 std::lock_guard lock(start->mutex);
                                 start->reply = std::move(reply);
                             }
                             start->done.notify_all();
                         }))
        return std::string("the session bus took no call");
    std::unique_lock lock(start->mutex);
    while (!start->reply) {
        {
            std::lock_guard own(mutex_);
            if (closed_ || abandoned_) return std::string("abandoned");
        }
        start->done.wait_for(lock, std::chrono::milliseconds(50));
    }
    const auto& reply = *start->reply;
    if (reply.ok()) return std::nullopt;
    if (reply.errorName == "org.freedesktop.DBus.Error.ServiceUnknown")
        return std::string("the desktop portal (xdg-desktop-portal) is not installed");
    if (reply.errorName == "org.freedesktop.DBus.Error.NoReply" || reply.errorName == "org.freedesktop.DBus.Error.TimedOut")
        return std::string("the desktop portal did not start in time");
    return "the desktop portal could not be started: " + reply.error;
}

std::optional<std::uint32_t> PortalBus::property(const char* interface, const char* name) {
    if (!connected()) return std::nullopt;
    const auto reply = bus_->property(portal(interface), name);
    DBusMessageIter it;
    if (!reply.arguments(it)) return std::nullopt;
    return platform_dbus::readUint32(it);
}

PortalBus::Reply PortalBus::call(const char* interface, const char* method, const Arguments& arguments,
                                 std::chrono::milliseconds timeout, const char* path) {
    if (!connected()) {
        Reply reply;
        reply.error = "the session bus is gone";
        return reply;
    }
    auto reply = bus_->call(portal(interface, path), method, arguments, timeout);
    if (!reply.ok()) reply.error = std::string(method) + ": " + reply.error;
    return reply;
}

bool PortalBus::send(const char* interface, const char* method, const Arguments& arguments, const char* path) {
    return connected() && bus_->send(portal(interface, path), method, arguments);
}

bool PortalBus::post(const char* interface, const char* method, const Arguments& arguments, const char* path) {
    // Far more than a person's input in the time the portal may take to answer one call.
    constexpr std::size_t backlogLimit = 4096;
    if (!connected()) return false;
    auto call = platform_dbus::Bus::methodCall(portal(interface, path), method, arguments);
    if (!call) return false;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || posted_.size() >= backlogLimit) return false;
        posted_.push_back(std::move(call));
        if (!poster_.joinable()) poster_ = std::thread([this] { deliverPosted(); });
    }
    postedReady_.notify_one();
    return true;
}

void PortalBus::deliverPosted() {
    ::pthread_setname_np(::pthread_self(), "quillmere.prtq");
    std::unique_lock lock(mutex_);
    while (true) {
        postedReady_.wait(lock, [&] { return closed_ || !posted_.empty(); });
        if (closed_) return;
        auto call = std::move(posted_.front());
        posted_.pop_front();
        lock.unlock();
        // The answer (or its error) only says the portal passed the call on; a call that gets
        // none in time is not sent again.
        (void)bus_->call(call, std::chrono::seconds(2));
        lock.lock();
    }
}

PortalBus::Answer PortalBus::request(const char* interface, const char* method, const RequestArguments& arguments,
                                     std::chrono::milliseconds limit) {
    Answer answer;
    std::string token, path;
    Waiter waiter;
    {
        std::lock_guard lock(mutex_);
        if (abandoned_) {
            answer.problem = std::string(method) + ": abandoned";
            return answer;
        }
        token = "quillmere" + std::to_string(nextToken++);
        path = requestPath(uniqueName_, token);
        // Registered before the call: the answer may come before the call's own reply.
        waiters_[path] = &waiter;
    }
    const auto forget = [&](const std::string& at) {
        std::lock_guard lock(mutex_);
        waiters_.erase(at);
    };
    auto reply = call(interface, method, [&](DBusMessageIter& it) { return arguments(it, token); });
    if (!reply.message) {
        forget(path);
        answer.problem = reply.error;
        return answer;
    }
    DBusMessageIter it;
    const auto handle = reply.arguments(it) ? platform_dbus::readString(it) : std::nullopt;
    if (handle && path != *handle) {
        // A portal that names the request itself: wait on its name instead.
        std::lock_guard lock(mutex_);
        waiters_.erase(path);
        path = *handle;
        waiters_[path] = &waiter;
    }
    std::unique_lock lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + limit;
    answered_.wait_until(lock, until, [&] { return waiter.done || closed_ || abandoned_; });
    waiters_.erase(path);
    if (!waiter.done && !closed_) {
        // The request is withdrawn first, so that its dialog closes before the session goes: the
        // GNOME portal does not survive a session closed under an open dialog.
        lock.unlock();
        send(requestInterface, "Close", nullptr, path.c_str());
        lock.lock();
    }
    if (!waiter.done) {
        answer.problem = closed_      ? std::string(method) + ": the session bus closed"
                         : abandoned_ ? std::string(method) + ": abandoned"
                                      : std::string(method) + ": no answer in time";
        return answer;
    }
    if (!waiter.response) {
        answer.problem = std::string(method) + ": an answer of the wrong shape";
        return answer;
    }
    answer.response = std::move(waiter.response);
    return answer;
}

void PortalBus::watchSession(const std::string& sessionPath, std::function<void()> closed) {
    std::lock_guard lock(mutex_);
    sessions_[sessionPath] = std::move(closed);
}

void PortalBus::forgetSession(const std::string& sessionPath) {
    std::lock_guard lock(mutex_);
    sessions_.erase(sessionPath);
}

}  // namespace qm::platform_portal
