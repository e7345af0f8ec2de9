// The reading thread never blocks the connection: it waits in poll() on the bus socket and on an
// eventfd that libdbus's dispatch-status callback and close() write to, and takes the I/O path
// only for a non-blocking read. Other threads' calls and sends therefore go out at once, and
// whatever their blocking calls read on the way (signals for us) is dispatched here.
#include "platform/portal/portal_bus.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>


namespace qm::platform_portal {

void MessageUnref::operator()(DBusMessage* message) const {
    if (message) dbus_message_unref(message);
}

struct PortalBus::Waiter {
    std::optional<PortalResponse> response;
    bool done = false;
};

namespace {

struct ErrorText {
    DBusError error;
    ErrorText() { dbus_error_init(&error); }
    ~ErrorText() { dbus_error_free(&error); }
    std::string text(const char* fallback) const {
        if (!dbus_error_is_set(&error)) return fallback;
        return std::string(error.message ? error.message : error.name);
    }
};

constexpr const char* responseRule =
    "type='signal',sender='org.freedesktop.portal.Desktop',interface='org.freedesktop.portal.Request',member='Response'";
constexpr const char* closedRule =
    "type='signal',sender='org.freedesktop.portal.Desktop',interface='org.freedesktop.portal.Session',member='Closed'";

}  // namespace

// libdbus's callbacks, in its own types.
struct PortalBus::Callbacks {
    static DBusHandlerResult message(DBusConnection*, DBusMessage* message, void* self) {
        return static_cast<PortalBus*>(self)->handleMessage(message) ? DBUS_HANDLER_RESULT_HANDLED
                                                                     : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    static void dispatchStatus(DBusConnection*, DBusDispatchStatus status, void* self) {
        if (status == DBUS_DISPATCH_DATA_REMAINS) static_cast<PortalBus*>(self)->wake();
    }
};

std::shared_ptr<PortalBus> PortalBus::connect(std::string* problem, const std::string& address) {
    const auto fail = [problem](std::string why) -> std::shared_ptr<PortalBus> {
        if (problem) *problem = std::move(why);
        return nullptr;
    };
    std::string where = address;
    if (where.empty()) {
        const char* fromEnvironment = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // Without an address libdbus would start a bus of its own: not here.
        if (!fromEnvironment || !*fromEnvironment) return fail("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
        where = fromEnvironment;
    }
    dbus_threads_init_default();
    ErrorText error;
    DBusConnection* c = dbus_connection_open_private(where.c_str(), &error.error);
    if (!c) return fail("cannot reach the session bus: " + error.text("no answer"));
    if (!dbus_bus_register(c, &error.error)) {
        dbus_connection_close(c);
        dbus_connection_unref(c);
        return fail("the session bus refused us: " + error.text("no answer"));
    }
    dbus_connection_set_exit_on_disconnect(c, false);
    std::shared_ptr<PortalBus> bus(new PortalBus());
    bus->connection_ = c;
    bus->uniqueName_ = dbus_bus_get_unique_name(c);
    dbus_bus_add_match(c, responseRule, &error.error);
    dbus_bus_add_match(c, closedRule, &error.error);
    if (dbus_error_is_set(&error.error)) return fail("the session bus refused our signal rules: " + error.text(""));
    bus->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (bus->wakeFd_ < 0) return fail("no eventfd");
    dbus_connection_add_filter(c, &Callbacks::message, bus.get(), nullptr);
    dbus_connection_set_dispatch_status_function(c, &Callbacks::dispatchStatus, bus.get(), nullptr);
    bus->thread_ = std::thread([raw = bus.get()] { raw->run(); });
    return bus;
}

PortalBus::~PortalBus() {
    close();
    if (connection_) {
        dbus_connection_set_dispatch_status_function(connection_, nullptr, nullptr, nullptr);
        dbus_connection_remove_filter(connection_, &Callbacks::message, this);
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void PortalBus::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    answered_.notify_all();
    postedReady_.notify_all();
    wake();
    for (auto* thread : {&thread_, &poster_}) {
        if (!thread->joinable()) continue;
        if (thread->get_id() == std::this_thread::get_id()) thread->detach();
        else thread->join();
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
    std::lock_guard lock(mutex_);
    return !closed_ && connection_ && dbus_connection_get_is_connected(connection_);
}

void PortalBus::wake() {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

void PortalBus::run() {
    ::pthread_setname_np(::pthread_self(), "quillmere.prtl");
    int fd = -1;
    dbus_connection_get_unix_fd(connection_, &fd);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
        }
        while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, fd >= 0 ? 2 : 1, -1) < 0) continue;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(wakeFd_, &count, sizeof count);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!dbus_connection_read_write(connection_, 0) || !dbus_connection_get_is_connected(connection_)) {
                // The bus went away: nothing more will answer.
                while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
                }
                {
                    std::lock_guard lock(mutex_);
                    closed_ = true;
                }
                answered_.notify_all();
                return;
            }
        }
    }
}

bool PortalBus::handleMessage(DBusMessage* message) {
    const char* path = dbus_message_get_path(message);
    if (!path) return false;
    if (dbus_message_is_signal(message, "org.freedesktop.portal.Request", "Response")) {
        auto response = readResponse(message);
        {
            std::lock_guard lock(mutex_);
            const auto found = waiters_.find(path);
            if (found == waiters_.end()) return true;
            found->second->response = std::move(response);
            found->second->done = true;
        }
        answered_.notify_all();
        return true;
    }
    if (dbus_message_is_signal(message, "org.freedesktop.portal.Session", "Closed")) {
        std::function<void()> closed;
        {
            std::lock_guard lock(mutex_);
            const auto found = sessions_.find(path);
            if (found != sessions_.end()) {
                closed = std::move(found->second);
                sessions_.erase(found);
            }
        }
        if (closed) closed();
        return true;
    }
    return false;
}

bool PortalBus::portalRunning() {
    ErrorText error;
    const bool owned = dbus_bus_name_has_owner(connection_, portalService, &error.error);
    return owned && !dbus_error_is_set(&error.error);
}

std::optional<std::uint32_t> PortalBus::property(const char* interface, const char* name) {
    Message call(dbus_message_new_method_call(portalService, portalPath, "org.freedesktop.DBus.Properties", "Get"));
    if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                           DBUS_TYPE_INVALID))
        return std::nullopt;
    ErrorText error;
    Message reply(dbus_connection_send_with_reply_and_block(connection_, call.get(), 3000, &error.error));
    if (!reply) return std::nullopt;
    DBusMessageIter it, variant;
    if (!dbus_message_iter_init(reply.get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)
        return std::nullopt;
    dbus_message_iter_recurse(&it, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_UINT32) return std::nullopt;
    dbus_uint32_t value = 0;
    dbus_message_iter_get_basic(&variant, &value);
    return value;
}

PortalBus::Reply PortalBus::call(const char* interface, const char* method, const Arguments& arguments,
                                 std::chrono::milliseconds timeout, const char* path) {
    Reply reply;
    if (!connected()) {
        reply.error = "the session bus is gone";
        return reply;
    }
    Message call(dbus_message_new_method_call(portalService, path, interface, method));
    DBusMessageIter it;
    if (call) dbus_message_iter_init_append(call.get(), &it);
    if (!call || (arguments && !arguments(it))) {
        reply.error = "out of memory";
        return reply;
    }
    ErrorText error;
    reply.message.reset(
        dbus_connection_send_with_reply_and_block(connection_, call.get(), int(timeout.count()), &error.error));
    if (!reply.message) reply.error = std::string(method) + ": " + error.text("no answer");
    return reply;
}

bool PortalBus::send(const char* interface, const char* method, const Arguments& arguments, const char* path) {
    if (!connected()) return false;
    Message call(dbus_message_new_method_call(portalService, path, interface, method));
    if (!call) return false;
    dbus_message_set_no_reply(call.get(), TRUE);
    DBusMessageIter it;
    dbus_message_iter_init_append(call.get(), &it);
    if (arguments && !arguments(it)) return false;
    if (!dbus_connection_send(connection_, call.get(), nullptr)) return false;
    dbus_connection_flush(connection_);
    return true;
}

bool PortalBus::post(const char* interface, const char* method, const Arguments& arguments, const char* path) {
    // Far more than a person's input in the time the portal may take to answer one call.
    constexpr std::size_t backlogLimit = 4096;
    if (!connected()) return false;
    Message call(dbus_message_new_method_call(portalService, path, interface, method));
    if (!call) return false;
    DBusMessageIter it;
    dbus_message_iter_init_append(call.get(), &it);
    if (arguments && !arguments(it)) return false;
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
        ErrorText error;
        Message reply(dbus_connection_send_with_reply_and_block(connection_, call.get(), 2000, &error.error));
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
        token = "quillmere" + std::to_string(nextToken_++);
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
    if (dbus_message_get_type(reply.message.get()) == DBUS_MESSAGE_TYPE_ERROR) {
        forget(path);
        answer.problem = std::string(method) + ": " + (dbus_message_get_error_name(reply.message.get()) ?: "refused");
        return answer;
    }
    const char* handle = nullptr;
    if (dbus_message_get_args(reply.message.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID) &&
        handle && path != handle) {
        // A portal that names the request itself: wait on its name instead.
        std::lock_guard lock(mutex_);
        waiters_.erase(path);
        path = handle;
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
        send("org.freedesktop.portal.Request", "Close", nullptr, path.c_str());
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
