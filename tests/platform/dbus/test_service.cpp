// A service on the bus for the bus helper's tests, written with libdbus alone: it owns the name
// it is given (argument 2, or org.quillmere.Activated when the bus starts it) on the bus at
// argument 1 (or $DBUS_STARTER_ADDRESS) and answers on /org/quillmere/Test:
//   Echo(s) -> s              Slow(u milliseconds) -> ()   Fail() -> org.quillmere.Test.Refused
//   Pipe() -> h (reading end of a pipe holding "through a descriptor")
//   Emit(o path, s word) -> () and the signal org.quillmere.Test.Said(word) at that path
//   Interactive() -> b (whether the call allowed interaction)   Quit() -> () and exits
//   org.freedesktop.DBus.Properties.Get(s, "Answer") -> v(u 42)
#include <dbus/dbus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Serves one connection from a single thread: main connects, claims a name and reads messages
// until Quit or a disconnect. Each method call goes through answer, which builds the reply, or
// returns null to have main send an empty one. Emit is handled in main because its signal needs
// the connection.
constexpr const char* interface = "org.quillmere.Test";

// The caller owns the returned message and must release it. Null covers Emit, unknown methods, and
// an Echo without a string or a pipe that can't be made; main answers these with an empty success,
// not an error.
DBusMessage* answer(DBusMessage* call, bool& quit) {
    if (dbus_message_is_method_call(call, interface, "Echo")) {
        const char* text = nullptr;
        if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) return nullptr;
        DBusMessage* reply = dbus_message_new_method_return(call);
        dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
        return reply;
    }
    if (dbus_message_is_method_call(call, interface, "Slow")) {
        dbus_uint32_t ms = 0;
        dbus_message_get_args(call, nullptr, DBUS_TYPE_UINT32, &ms, DBUS_TYPE_INVALID);
        // Sleeps on the only thread, so other calls wait in the queue until this one is answered.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return dbus_message_new_method_return(call);
    }
    if (dbus_message_is_method_call(call, interface, "Fail"))
        return dbus_message_new_error(call, "org.quillmere.Test.Refused", "refused for the test");
    if (dbus_message_is_method_call(call, interface, "Pipe")) {
        int fds[2];
        if (::pipe(fds) != 0) return nullptr;
        const char text[] = "through a descriptor";
        // The 20 bytes fit in the pipe's buffer, so the write does not block although nobody is
        // reading yet.
        [[maybe_unused]] const auto written = ::write(fds[1], text, std::strlen(text));
        ::close(fds[1]);
        DBusMessage* reply = dbus_message_new_method_return(call);
        // libdbus duplicates the descriptor for the message, so this process can close its own
        // copy straight away.
        dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &fds[0], DBUS_TYPE_INVALID);
        ::close(fds[0]);
        return reply;
    }
    if (dbus_message_is_method_call(call, interface, "Interactive")) {
        dbus_bool_t allowed = dbus_message_get_allow_interactive_authorization(call);
        DBusMessage* reply = dbus_message_new_method_return(call);
        dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &allowed, DBUS_TYPE_INVALID);
        return reply;
    }
    if (dbus_message_is_method_call(call, interface, "Quit")) {
        // Only marks the end: main still sends this reply and empties its queue before it looks at
        // the flag.
        quit = true;
        return dbus_message_new_method_return(call);
    }
    if (dbus_message_is_method_call(call, "org.freedesktop.DBus.Properties", "Get")) {
        const char *of = nullptr, *name = nullptr;
        if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &of, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) ||
            std::string(name) != "Answer")
            return dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
        DBusMessage* reply = dbus_message_new_method_return(call);
        DBusMessageIter it, variant;
        dbus_message_iter_init_append(reply, &it);
        // Properties.Get returns its value in a variant. The signature u must match the type
        // appended inside, and the container must be closed before the reply is sent.
        dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "u", &variant);
        dbus_uint32_t value = 42;
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &value);
        dbus_message_iter_close_container(&it, &variant);
        return reply;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const char* address = argc > 1 ? argv[1] : std::getenv("DBUS_STARTER_ADDRESS");
    const char* name = argc > 2 ? argv[2] : "org.quillmere.Activated";
    // The exit codes tell the failures apart: 2 for no address, 3 for no connection or
    // registration, 4 for a name that could not be had.
    if (!address) return 2;
    DBusError error;
    dbus_error_init(&error);
    // A private connection is not shared within libdbus, which is what allows it to be closed at
    // the end.
    DBusConnection* c = dbus_connection_open_private(address, &error);
    if (!c || !dbus_bus_register(c, &error)) return 3;
    // Keeps libdbus from ending the process when the bus goes away; the loop below sees the
    // disconnect and leaves in order.
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    // Without queueing, a name that is already taken fails at once instead of leaving the service
    // waiting behind the owner.
    if (dbus_bus_request_name(c, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        return 4;
    bool quit = false;
    // Waits at most 100 ms for traffic and returns false once disconnected. It only moves bytes,
    // so the inner loop has to take out every message that was read.
    while (!quit && dbus_connection_read_write(c, 100)) {
        while (DBusMessage* call = dbus_connection_pop_message(c)) {
            if (dbus_message_get_type(call) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
                if (dbus_message_is_method_call(call, interface, "Emit")) {
                    const char *path = nullptr, *word = nullptr;
                    if (dbus_message_get_args(call, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_STRING, &word,
                                              DBUS_TYPE_INVALID)) {
                        DBusMessage* signal = dbus_message_new_signal(path, interface, "Said");
                        dbus_message_append_args(signal, DBUS_TYPE_STRING, &word, DBUS_TYPE_INVALID);
                        // Queued before the reply on the same connection, so the signal goes out
                        // ahead of the answer to Emit.
                        dbus_connection_send(c, signal, nullptr);
                        dbus_message_unref(signal);
                    }
                }
                DBusMessage* reply = answer(call, quit);
                if (!reply) reply = dbus_message_new_method_return(call);
                dbus_connection_send(c, reply, nullptr);
                dbus_message_unref(reply);
            }
            dbus_message_unref(call);
        }
    }
    // Sending only queues a message; without the flush, the reply to Quit could be lost when the
    // connection closes.
    dbus_connection_flush(c);
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return 0;
}
