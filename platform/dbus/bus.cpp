// The reading thread never blocks the connection: it waits in poll() on the bus socket and on an
// eventfd that libdbus's dispatch-status callback (and every change of ours) writes to, and takes
// the I/O path only for a non-blocking read. Other threads' calls therefore go out at once, and
// whatever their blocking calls read on the way (signals, answers of asynchronous calls) is
// dispatched here. Dispatching only takes messages in; handlers run after libdbus has returned,
// so a handler may call the bus, drop its subscription or drop the last Bus.
//
// The thread holds the connection's state (Core) itself: a Bus dropped by one of its own
// handlers lets the thread end after that handler, without waiting for itself.
#include "platform/dbus/bus.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::platform_dbus {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* busService = "org.freedesktop.DBus";
constexpr const char* busPath = "/org/freedesktop/DBus";
constexpr const char* noReply = "org.freedesktop.DBus.Error.NoReply";
constexpr const char* disconnected = "org.freedesktop.DBus.Error.Disconnected";
// Limits the blocking AddMatch and NameHasOwner calls to the bus daemon, so that a stuck daemon
// does not hold the caller for long.
constexpr auto ruleTimeout = std::chrono::seconds(3);

// Owns a DBusError for one scope. The destructor frees the strings libdbus put into it, so name()
// and text() hand out copies.
struct ErrorText {
    DBusError error;
    ErrorText() { dbus_error_init(&error); }
    ~ErrorText() { dbus_error_free(&error); }
    ErrorText(const ErrorText&) = delete;
    ErrorText& operator=(const ErrorText&) = delete;
    bool set() const { return dbus_error_is_set(&error); }
    std::string name() const { return error.name ? error.name : ""; }
    // The fallback is for no error at all; an error with an empty message shows its name instead.
    std::string text(const char* fallback) const {
        if (!set()) return fallback;
        return std::string(error.message && *error.message ? error.message : error.name);
    }
};

Reply failure(std::string name, std::string text) {
    Reply reply;
    reply.errorName = std::move(name);
    reply.error = std::move(text);
    return reply;
}

// A reply message as a Reply: an error reply becomes its name and text.
Reply fromMessage(DBusMessage* message) {
    // Takes over the caller's reference: a normal reply keeps it inside the Reply, an error is
    // released once its name and text are copied.
    if (!message) return failure(noReply, "no answer");
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_ERROR) {
        Reply reply;
        reply.message.reset(message);
        return reply;
    }
    const std::string name = dbus_message_get_error_name(message) ? dbus_message_get_error_name(message) : "";
    const char* text = nullptr;
    // If the error's first argument is not a string, text stays null and the name serves as the
    // text. text points into the message, so it has to be copied before the unref.
    dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    std::string why = text && *text ? text : name;
    dbus_message_unref(message);
    return failure(name, std::move(why));
}

// Match rules take values between single quotes, which cannot hold one.
bool quotable(const std::string& value) { return value.find('\'') == std::string::npos; }

// Empty fields are left out and so match anything: member Foo with path /a gives
// type='signal',member='Foo',path='/a'. Values go in unescaped, so subscribe() checks them with
// quotable() first.
std::string matchRule(const Bus::Rule& rule) {
    std::string out = "type='signal'";
    const auto add = [&out](const char* key, const std::string& value) {
        if (!value.empty()) out += std::string(",") + key + "='" + value + "'";
    };
    add("sender", rule.sender);
    add("interface", rule.interface);
    add("member", rule.member);
    add("path", rule.path);
    add("arg0", rule.arg0);
    return out;
}

// One connection carries the signals of all its subscriptions, so each entry has to pick out its
// own here. An empty field accepts anything; a header field the message lacks fits only an empty
// one.
bool matches(const Bus::Rule& rule, DBusMessage* message) {
    const auto same = [](const std::string& wanted, const char* actual) {
        return wanted.empty() || (actual && wanted == actual);
    };
    if (!same(rule.interface, dbus_message_get_interface(message))) return false;
    if (!same(rule.member, dbus_message_get_member(message))) return false;
    if (!same(rule.path, dbus_message_get_path(message))) return false;
    // A well-known name is checked by the bus's own rule; a unique one (and the bus itself) here.
    if (!rule.sender.empty() && (rule.sender[0] == ':' || rule.sender == busService) &&
        !same(rule.sender, dbus_message_get_sender(message)))
        return false;
    if (!rule.arg0.empty()) {
        const char* first = nullptr;
        DBusMessageIter it;
        if (!dbus_message_iter_init(message, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING)
            return false;
        dbus_message_iter_get_basic(&it, &first);
        if (!first || rule.arg0 != first) return false;
    }
    return true;
}

// Null means out of memory or that arguments reported failure; callers cannot tell which. An empty
// service or interface is passed as a null pointer, libdbus's form for a field not given.
Message newCall(const Object& to, const char* method, const Arguments& arguments, unsigned flags) {
    Message call(dbus_message_new_method_call(to.service.empty() ? nullptr : to.service.c_str(), to.path.c_str(),
                                              to.interface.empty() ? nullptr : to.interface.c_str(), method));
    if (!call) return nullptr;
    if (flags & allowInteraction) dbus_message_set_allow_interactive_authorization(call.get(), TRUE);
    if (flags & noAutoStart) dbus_message_set_auto_start(call.get(), FALSE);
    DBusMessageIter it;
    dbus_message_iter_init_append(call.get(), &it);
    if (arguments && !arguments(it)) return nullptr;
    return call;
}

// Guards cache(), which has one entry per address. Its weak pointers keep it from holding a
// connection open once the last user has let go.
std::mutex cacheMutex;
std::map<std::string, std::weak_ptr<Bus>>& cache() {
    static std::map<std::string, std::weak_ptr<Bus>> buses;
    return buses;
}

}  // namespace

bool Reply::arguments(DBusMessageIter& it) const {
    // Also false for a reply without arguments, since there is nothing for the iterator to stand
    // on.
    return message && dbus_message_iter_init(message.get(), &it);
}

// State shared by a Bus and its reading thread. mutex guards closed, nextId, entries, pending,
// inbox and answered; it is not recursive, so it is released before a handler runs.
struct Bus::Core {
    // One subscription, with either signal or closed set: deliver() runs the first kind, end() the
    // second.
    struct Entry {
        Rule rule;
        std::string match;     // the bus's rule; empty for the end of the connection
        SignalHandler signal;  // a signal subscription
        std::function<void()> closed;
        std::mutex calling;    // held while the handler runs
        // Checked right before the handler runs, because an entry already picked for a signal can
        // be unsubscribed before its turn comes.
        std::atomic<bool> alive{true};
    };
    // One asynchronous call awaiting its answer. While it is in the pending map, the map owns a
    // reference to call, and whatever ends the wait has to release that reference once.
    struct Pending {
        DBusPendingCall* call = nullptr;
        Clock::time_point deadline;
        std::function<void(Reply)> done;
    };

    DBusConnection* connection = nullptr;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    bool closed = false;
    // Starts at 1 because an id of 0 marks an empty Subscription.
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::shared_ptr<Entry>> entries;
    std::map<DBusPendingCall*, std::shared_ptr<Pending>> pending;
    std::deque<Message> inbox;                                           // signals taken in
    std::vector<std::pair<std::shared_ptr<Pending>, Reply>> answered;    // asynchronous answers taken in

    ~Core() {
        for (auto& [call, entry] : pending) {
            dbus_pending_call_cancel(call);
            dbus_pending_call_unref(call);
        }
        if (connection) {
            // The callbacks carry a raw pointer to this Core, so they come off before the close,
            // which could otherwise still call into it.
            dbus_connection_set_dispatch_status_function(connection, nullptr, nullptr, nullptr);
            dbus_connection_remove_filter(connection, &Core::filter, this);
            // libdbus wants a private connection closed explicitly before its last reference is
            // dropped.
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
        if (wakeFd >= 0) ::close(wakeFd);
    }

    bool onThread() const { return std::this_thread::get_id() == thread.get_id(); }

    // The eventfd adds up writes until it is read. A wake sent while the thread is busy therefore
    // still ends its next poll(), and several wakes cost one round.
    void wake() const {
        if (wakeFd < 0) return;
        const std::uint64_t one = 1;
        // The result can be ignored: a write refused because the counter is full leaves the
        // eventfd readable, which is all a wake needs.
        [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
    }

    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* self) {
        if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        auto* core = static_cast<Core*>(self);
        // libdbus drops its own reference after dispatching, so the inbox needs one of its own
        // until deliver() has run.
        dbus_message_ref(message);
        std::lock_guard lock(core->mutex);
        core->inbox.emplace_back(message);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    static void dispatchStatus(DBusConnection*, DBusDispatchStatus status, void* self) {
        // Messages another thread has already read no longer show on the socket; without this wake
        // poll() could sleep on while they wait in libdbus's queue.
        if (status == DBUS_DISPATCH_DATA_REMAINS) static_cast<Core*>(self)->wake();
    }

    static void notify(DBusPendingCall* call, void* self) { static_cast<Core*>(self)->take(call); }

    // An asynchronous call's answer came (or libdbus gave up on it): kept for delivery.
    void take(DBusPendingCall* call) {
        std::lock_guard lock(mutex);
        const auto found = pending.find(call);
        // A call no longer in the map has been answered, expired or failed already; leaving here
        // keeps its done from running twice.
        if (found == pending.end()) return;
        auto entry = found->second;
        pending.erase(found);
        answered.emplace_back(entry, fromMessage(dbus_pending_call_steal_reply(call)));
        dbus_pending_call_unref(call);
        // callAsync can bring us here on its caller's thread while the reading thread sleeps in
        // poll().
        wake();
    }

    // Nothing when no asynchronous call is waiting; run() then polls without a time limit.
    std::optional<Clock::time_point> nextDeadline() {
        std::lock_guard lock(mutex);
        std::optional<Clock::time_point> next;
        for (const auto& [call, entry] : pending)
            if (!next || entry->deadline < *next) next = entry->deadline;
        return next;
    }

    // Turns each call whose deadline is now or past into a NoReply failure. The failures are only
    // queued here; the next turn of run() delivers them.
    void expire(Clock::time_point now) {
        std::lock_guard lock(mutex);
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->second->deadline > now) {
                ++it;
                continue;
            }
            // Cancelling keeps libdbus from notifying us of an answer that comes too late.
            dbus_pending_call_cancel(it->first);
            dbus_pending_call_unref(it->first);
            answered.emplace_back(it->second, failure(noReply, "no answer in time"));
            it = pending.erase(it);
        }
    }

    // Runs what dispatching took in: answers first, then signals in order.
    void deliver() {
        std::vector<std::pair<std::shared_ptr<Pending>, Reply>> answers;
        std::deque<Message> signals;
        {
            // Both queues are swapped out under the lock and worked off without it, so handlers
            // may use callAsync or subscribe, which lock mutex themselves. What arrives meanwhile
            // waits for the next round.
            std::lock_guard lock(mutex);
            answers.swap(answered);
            signals.swap(inbox);
        }
        for (auto& [entry, reply] : answers) {
            // The handler before this one may have dropped the last Bus; the remaining answers and
            // signals are then discarded.
            if (stopping) return;
            if (entry->done) entry->done(std::move(reply));
        }
        for (auto& signal : signals) {
            // libdbus makes this signal itself when the connection ends. Subscribers learn of the
            // end through end(), not as a signal.
            if (dbus_message_is_signal(signal.get(), DBUS_INTERFACE_LOCAL, "Disconnected")) continue;
            // A snapshot in order of id, and so of subscription, because handlers may add or
            // remove entries while it is worked off.
            std::vector<std::shared_ptr<Entry>> told;
            {
                std::lock_guard lock(mutex);
                for (const auto& [id, entry] : entries)
                    if (entry->signal && matches(entry->rule, signal.get())) told.push_back(entry);
            }
            for (const auto& entry : told) {
                if (stopping) return;
                // Held over both the check and the handler, so an unsubscribe on another thread
                // either comes first and prevents the call or waits until the handler has
                // returned.
                std::lock_guard calling(entry->calling);
                if (entry->alive) entry->signal(signal.get());
            }
        }
    }

    // The connection ended: every asynchronous call fails and the end is told.
    void end() {
        std::vector<std::shared_ptr<Pending>> failed;
        std::vector<std::shared_ptr<Entry>> told;
        {
            std::lock_guard lock(mutex);
            // Set under the same lock that collects the entries: an onClosed coming later sees it
            // and runs its handler itself, so no handler falls between the two.
            closed = true;
            for (auto& [call, entry] : pending) {
                dbus_pending_call_cancel(call);
                dbus_pending_call_unref(call);
                failed.push_back(entry);
            }
            pending.clear();
            for (const auto& [id, entry] : entries)
                if (entry->closed) told.push_back(entry);
        }
        for (const auto& entry : failed) {
            if (stopping) return;
            if (entry->done) entry->done(failure(disconnected, "the bus is gone"));
        }
        for (const auto& entry : told) {
            if (stopping) return;
            std::lock_guard calling(entry->calling);
            if (entry->alive) entry->closed();
        }
    }

    // Each turn dispatches, delivers, then sleeps until the socket, a wake or the nearest
    // deadline. Taking the pointer by value keeps Core alive until the loop has ended, even when
    // the Bus has gone.
    static void run(std::shared_ptr<Core> core) {
        ::pthread_setname_np(::pthread_self(), "quillmere.dbus");
        int fd = -1;
        dbus_connection_get_unix_fd(core->connection, &fd);
        while (!core->stopping) {
            while (dbus_connection_dispatch(core->connection) == DBUS_DISPATCH_DATA_REMAINS) {
            }
            core->deliver();
            if (core->stopping) break;
            if (!dbus_connection_get_is_connected(core->connection)) {
                // Whatever came with the end (libdbus fails the calls still waiting) goes out first.
                while (dbus_connection_dispatch(core->connection) == DBUS_DISPATCH_DATA_REMAINS) {
                }
                core->deliver();
                core->end();
                break;
            }
            int wait = -1;
            if (const auto next = core->nextDeadline()) {
                // Rounded up, since 0.4 ms left would otherwise become a wait of 0 and the loop
                // would spin until the deadline.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
                // A past deadline gives 0 and a far one is cut to a minute, which keeps the value
                // within int. With 90 s left, poll() wakes after 60 s, nothing expires, and the
                // next turn waits for the rest.
                wait = int(std::max<long long>(0, std::min<long long>(left, 60'000)));
            }
            pollfd fds[2] = {{core->wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
            // An interrupted poll() simply starts a new turn, which works out the wait afresh from
            // the clock.
            if (::poll(fds, fd >= 0 ? 2 : 1, wait) < 0) continue;
            if (fds[0].revents & POLLIN) {
                // Reading sets the counter back to zero; left unread, it would make every later
                // poll() return at once.
                std::uint64_t count = 0;
                [[maybe_unused]] const auto read = ::read(core->wakeFd, &count, sizeof count);
            }
            // A hang-up or error also leads to a read, because that is how libdbus notices the end
            // of the connection, which the next turn then finds.
            if (fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
                dbus_connection_read_write(core->connection, 0);
            core->expire(Clock::now());
        }
    }
};

Subscription::Subscription(Subscription&& other) noexcept
    : bus_(std::move(other.bus_)), id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // The subscription held so far ends first, which may wait for its handler to finish.
        reset();
        bus_ = std::move(other.bus_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Subscription::~Subscription() { reset(); }

// Once this returns on a thread other than the reading one, the handler is not running and will
// not run again. Such a caller must not hold a lock the handler needs, or both wait for ever.
void Subscription::reset() {
    if (id_ == 0) return;
    bus_->unsubscribe(id_);
    id_ = 0;
    // Comes last because this may be the last owner, and letting go then ends the Bus.
    bus_.reset();
}

// An empty result is possible for the session bus only. The system bus falls back to its usual
// socket path.
std::string Bus::address(Kind kind, std::string* problem) {
    const char* variable = kind == Kind::session ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS";
    const char* named = std::getenv(variable);
    if (named && *named) return named;
    if (kind == Kind::system) return "unix:path=/var/run/dbus/system_bus_socket";
    // Without an address libdbus would start a bus of its own for the display: not here.
    if (problem) *problem = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
    return {};
}

std::shared_ptr<Bus> Bus::open(Kind kind, std::string* problem) {
    const auto where = address(kind, problem);
    if (where.empty()) return nullptr;
    return at(where, problem);
}

std::shared_ptr<Bus> Bus::at(const std::string& address, std::string* problem) {
    // Handled before the lock: open() comes back here with a real address, and cacheMutex cannot
    // be locked twice by one thread.
    if (address.empty()) return open(Kind::session, problem);
    // Held through connect(), so two threads asking for the same address get one connection.
    // Requests for other addresses wait as well.
    std::lock_guard lock(cacheMutex);
    auto& buses = cache();
    // A bus whose connection has ended is not handed out again; a new one takes its place in the
    // cache.
    if (auto known = buses[address].lock(); known && known->connected()) return known;
    auto bus = connect(address, problem);
    if (bus) buses[address] = bus;
    else buses.erase(address);
    // Buses that have gone leave no entries behind.
    for (auto it = buses.begin(); it != buses.end();) it = it->second.expired() ? buses.erase(it) : std::next(it);
    return bus;
}

std::shared_ptr<Bus> Bus::connect(const std::string& address, std::string* problem) {
    const auto fail = [problem](std::string why) -> std::shared_ptr<Bus> {
        if (problem) *problem = std::move(why);
        return nullptr;
    };
    dbus_threads_init_default();
    ErrorText error;
    // Private, because libdbus may share an ordinary connection with other code in the process,
    // and we close this one and dispatch it on our own thread.
    DBusConnection* c = dbus_connection_open_private(address.c_str(), &error.error);
    if (!c) return fail("cannot reach the bus at " + address + ": " + error.text("no answer"));
    // The daemon expects this greeting before other calls and assigns the unique name in return.
    // No Core owns the connection yet, so a failure has to close it by hand.
    if (!dbus_bus_register(c, &error.error)) {
        dbus_connection_close(c);
        dbus_connection_unref(c);
        return fail("the bus at " + address + " refused us: " + error.text("no answer"));
    }
    // With this on, libdbus would end the whole process when the bus goes away; here the loss is
    // reported through onClosed.
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    auto core = std::make_shared<Core>();
    core->connection = c;
    core->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->wakeFd < 0) return fail("no eventfd for the bus");
    const std::string unique = dbus_bus_get_unique_name(c) ? dbus_bus_get_unique_name(c) : "";
    if (!dbus_connection_add_filter(c, &Core::filter, core.get(), nullptr)) return fail("out of memory");
    dbus_connection_set_dispatch_status_function(c, &Core::dispatchStatus, core.get(), nullptr);
    // Started last, as the thread uses the connection, the eventfd and the filter from its first
    // turn.
    core->thread = std::thread(&Core::run, core);
    return std::shared_ptr<Bus>(new Bus(std::move(core), unique));
}

Bus::Bus(std::shared_ptr<Core> core, std::string uniqueName) : core_(std::move(core)), uniqueName_(std::move(uniqueName)) {}

Bus::~Bus() {
    // Set before the wake, so that the thread finds it when poll() returns and does not go back to
    // sleep.
    core_->stopping = true;
    core_->wake();
    // Joining from a handler would make the thread wait for itself. Detached, it leaves the loop
    // after that handler and releases Core on its way out.
    if (core_->onThread()) core_->thread.detach();
    else if (core_->thread.joinable()) core_->thread.join();
}

bool Bus::connected() const {
    std::lock_guard lock(core_->mutex);
    // closed is set only when the reading thread gets to end(); libdbus's own flag can show the
    // loss sooner.
    return !core_->closed && dbus_connection_get_is_connected(core_->connection);
}

Message Bus::methodCall(const Object& to, const char* method, const Arguments& arguments, unsigned flags) {
    return newCall(to, method, arguments, flags);
}

Reply Bus::call(const Object& to, const char* method, const Arguments& arguments, std::chrono::milliseconds timeout,
                unsigned flags) {
    auto message = newCall(to, method, arguments, flags);
    if (!message) return failure("org.freedesktop.DBus.Error.NoMemory", "out of memory");
    return call(message, timeout);
}

Reply Bus::call(const Message& message, std::chrono::milliseconds timeout) {
    if (!message) return failure("org.freedesktop.DBus.Error.NoMemory", "out of memory");
    if (!connected()) return failure(disconnected, "the bus is gone");
    ErrorText error;
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(core_->connection, message.get(),
                                                                   int(timeout.count()), &error.error);
    // libdbus turns an error reply into a null reply with error filled in, so a service's refusal
    // arrives here with its own name, just as a timeout does.
    if (!reply) return failure(error.set() ? error.name() : noReply, error.text("no answer"));
    Reply out;
    out.message.reset(reply);
    return out;
}

// False means the call was not sent and done will not run. After true, done runs on the reading
// thread with the answer, a timeout or the loss of the bus, unless the Bus is dropped first.
bool Bus::callAsync(const Object& to, const char* method, const Arguments& arguments, std::chrono::milliseconds timeout,
                    std::function<void(Reply)> done, unsigned flags) {
    if (!connected()) return false;
    auto message = newCall(to, method, arguments, flags);
    if (!message) return false;
    DBusPendingCall* call = nullptr;
    // Our own deadline, kept by the reading thread: libdbus's would need a main loop's timers.
    if (!dbus_connection_send_with_reply(core_->connection, message.get(), &call, DBUS_TIMEOUT_INFINITE) || !call)
        return false;
    auto entry = std::make_shared<Core::Pending>();
    entry->call = call;
    entry->deadline = Clock::now() + timeout;
    entry->done = std::move(done);
    {
        std::lock_guard lock(core_->mutex);
        core_->pending[call] = entry;
    }
    dbus_pending_call_set_notify(call, &Core::notify, core_.get(), nullptr);
    // An answer that came before the notification was set is taken here instead.
    if (dbus_pending_call_get_completed(call)) core_->take(call);
    dbus_connection_flush(core_->connection);
    // The thread may be in a poll() begun without this call's deadline, possibly with no limit;
    // waking it makes it work out the wait again.
    core_->wake();
    return true;
}

// True says only that the message was handed to the connection. With no reply asked for, an error
// at the service stays unknown.
bool Bus::send(const Object& to, const char* method, const Arguments& arguments) {
    if (!connected()) return false;
    auto message = newCall(to, method, arguments, 0);
    if (!message) return false;
    dbus_message_set_no_reply(message.get(), TRUE);
    if (!dbus_connection_send(core_->connection, message.get(), nullptr)) return false;
    dbus_connection_flush(core_->connection);
    return true;
}

Reply Bus::property(const Object& to, const char* name, std::chrono::milliseconds timeout) {
    // The call goes to the standard Properties interface, and the object's own interface becomes
    // the first argument. The answer holds the value inside a variant.
    return call({to.service, to.path, "org.freedesktop.DBus.Properties"}, "Get", platform_dbus::arguments(to.interface, name),
                timeout);
}

// False can also mean that the question failed or timed out, not just that the name has no owner.
bool Bus::hasOwner(const std::string& name) {
    const auto reply = call({busService, busPath, busService}, "NameHasOwner", platform_dbus::arguments(name), ruleTimeout);
    DBusMessageIter it;
    if (!reply.arguments(it)) return false;
    return readBool(it).value_or(false);
}

bool Bus::startService(const std::string& name, std::chrono::milliseconds timeout) {
    const auto reply = call({busService, busPath, busService}, "StartServiceByName",
                            platform_dbus::arguments(name, std::uint32_t{0}), timeout);
    DBusMessageIter it;
    if (!reply.arguments(it)) return false;
    const auto result = readUint32(it);  // 1: started, 2: it ran already
    return result == 1u || result == 2u;
}

// Blocks on AddMatch. An empty Subscription means a null handler, a single quote in one of the
// values or a refused rule; the handler is not kept then.
Subscription Bus::subscribe(Rule rule, SignalHandler handler) {
    if (!handler) return {};
    for (const auto* value : {&rule.sender, &rule.interface, &rule.member, &rule.path, &rule.arg0})
        if (!quotable(*value)) return {};
    auto entry = std::make_shared<Core::Entry>();
    entry->match = matchRule(rule);
    entry->rule = std::move(rule);
    entry->signal = std::move(handler);
    if (!call({busService, busPath, busService}, "AddMatch", platform_dbus::arguments(entry->match), ruleTimeout).ok())
        return {};
    std::lock_guard lock(core_->mutex);
    const auto id = core_->nextId++;
    core_->entries[id] = std::move(entry);
    return Subscription(shared_from_this(), id);
}

// Reports changes only; the present state has to be asked with hasOwner(). With name as arg0,
// changes of other names are left out.
Subscription Bus::watchNameOwner(const std::string& name, std::function<void(bool owned)> changed) {
    if (!changed) return {};
    return subscribe({busService, busService, "NameOwnerChanged", busPath, name},
                     [changed = std::move(changed)](DBusMessage* signal) {
                         const char *name = nullptr, *before = nullptr, *after = nullptr;
                         if (dbus_message_get_args(signal, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &before,
                                                   DBUS_TYPE_STRING, &after, DBUS_TYPE_INVALID))
                             changed(after && *after);
                     });
}

Subscription Bus::onClosed(std::function<void()> closed) {
    if (!closed) return {};
    auto entry = std::make_shared<Core::Entry>();
    entry->closed = std::move(closed);
    {
        std::lock_guard lock(core_->mutex);
        // Checked and filed under one lock, so end() either finds this entry or has already set
        // closed.
        if (!core_->closed) {
            const auto id = core_->nextId++;
            core_->entries[id] = std::move(entry);
            return Subscription(shared_from_this(), id);
        }
    }
    // The bus had ended before, so the handler runs right here on the caller's thread, outside the
    // lock so that it may use the bus.
    entry->closed();
    return {};
}

void Bus::unsubscribe(std::uint64_t id) {
    std::shared_ptr<Core::Entry> entry;
    {
        std::lock_guard lock(core_->mutex);
        const auto found = core_->entries.find(id);
        if (found == core_->entries.end()) return;
        entry = std::move(found->second);
        core_->entries.erase(found);
    }
    // Entries from onClosed have no rule to remove. The daemon keeps equal rules separately, so
    // another subscription with the same rule goes on receiving. No answer is awaited.
    if (!entry->match.empty() && connected())
        send({busService, busPath, busService}, "RemoveMatch", platform_dbus::arguments(entry->match));
    // A handler dropping its own subscription already has calling locked, and locking it again on
    // the same thread would never return.
    if (core_->onThread()) {
        entry->alive = false;  // not running, or running this very call
        return;
    }
    std::lock_guard calling(entry->calling);  // waits for a handler that runs now
    entry->alive = false;
}

}  // namespace qm::platform_dbus
