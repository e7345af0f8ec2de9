#include "bench/host/glass_to_glass/screen_casts.h"

#include <dbus/dbus.h>

#include <future>
#include <thread>

#include "platform/portal/portal_session.h"

namespace qm::bench {

namespace {

constexpr const char* mutterService = "org.gnome.Mutter.ScreenCast";

struct Unref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, Unref>;

class MutterCast final : public ScreenCast {
public:
    ~MutterCast() override {
        if (!connection_) return;
        if (!session_.empty()) call(session_, "org.gnome.Mutter.ScreenCast.Session", "Stop", nullptr);
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }
    std::uint32_t node() const override { return node_; }
    int takeRemote() override { return -1; }

    std::string open(const std::string& busAddress, std::chrono::milliseconds limit) {
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(busAddress.c_str(), &error);
        if (!connection_ || !dbus_bus_register(connection_, &error)) {
            const std::string why = error.message ? error.message : "no session bus";
            dbus_error_free(&error);
            return why;
        }
        dbus_connection_set_exit_on_disconnect(connection_, false);
        auto created = call("/org/gnome/Mutter/ScreenCast", mutterService, "CreateSession", [](DBusMessageIter& it) {
            return platform_dbus::appendOptions(it, {});
        });
        if (!objectPath(created, session_)) return "CreateSession failed";
        std::string stream;
        auto recorded = call(session_, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor", [](DBusMessageIter& it) {
            return platform_dbus::append(it, "") && platform_dbus::appendOptions(it, {{"cursor-mode", std::uint32_t(0)}});
        });
        if (!objectPath(recorded, stream)) return "RecordMonitor failed";
        const std::string rule = "type='signal',interface='org.gnome.Mutter.ScreenCast.Stream',member='PipeWireStreamAdded',path='" +
                                 stream + "'";
        dbus_bus_add_match(connection_, rule.c_str(), &error);
        if (dbus_error_is_set(&error)) {
            dbus_error_free(&error);
            return "the bus refused the signal rule";
        }
        if (!call(session_, "org.gnome.Mutter.ScreenCast.Session", "Start", nullptr)) return "Start failed";
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (!dbus_connection_read_write(connection_, 100)) return "the session bus went away";
            while (DBusMessage* raw = dbus_connection_pop_message(connection_)) {
                Message message(raw);
                dbus_uint32_t node = 0;
                if (dbus_message_is_signal(raw, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded") &&
                    dbus_message_get_args(raw, nullptr, DBUS_TYPE_UINT32, &node, DBUS_TYPE_INVALID)) {
                    node_ = node;
                    return "";
                }
            }
        }
        return "mutter named no PipeWire stream in time";
    }

private:
    static bool objectPath(const Message& reply, std::string& path) {
        const char* text = nullptr;
        if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &text, DBUS_TYPE_INVALID))
            return false;
        path = text;
        return true;
    }
    Message call(const std::string& path, const char* interface, const char* method,
                 const std::function<bool(DBusMessageIter&)>& arguments) {
        Message message(dbus_message_new_method_call(mutterService, path.c_str(), interface, method));
        if (!message) return nullptr;
        DBusMessageIter it;
        dbus_message_iter_init_append(message.get(), &it);
        if (arguments && !arguments(it)) return nullptr;
        DBusError error;
        dbus_error_init(&error);
        Message reply(dbus_connection_send_with_reply_and_block(connection_, message.get(), 5000, &error));
        dbus_error_free(&error);
        return reply;
    }

    DBusConnection* connection_ = nullptr;
    std::string session_;
    std::uint32_t node_ = 0;
};

class PortalCast final : public ScreenCast {
public:
    PortalCast(std::shared_ptr<platform_portal::PortalBus> bus, std::unique_ptr<platform_portal::PortalSession> session,
               std::uint32_t node)
        : bus_(std::move(bus)), session_(std::move(session)), node_(node) {}
    ~PortalCast() override {
        session_.reset();
        bus_->close();
    }
    std::uint32_t node() const override { return node_; }
    int takeRemote() override { return session_->openPipeWireRemote(nullptr); }

private:
    std::shared_ptr<platform_portal::PortalBus> bus_;
    std::unique_ptr<platform_portal::PortalSession> session_;
    std::uint32_t node_;
};

}  // namespace

CastResult openMutterCast(const std::string& busAddress, std::chrono::milliseconds limit) {
    CastResult result;
    auto cast = std::make_unique<MutterCast>();
    result.problem = cast->open(busAddress, limit);
    if (result.problem.empty()) result.cast = std::move(cast);
    return result;
}

CastResult openPortalCast(const std::string& busAddress, const std::function<bool()>& answer) {
    CastResult result;
    auto bus = platform_portal::PortalBus::connect(&result.problem, busAddress);
    if (!bus) return result;
    platform_portal::PortalSession::Request request;
    request.kind = platform_portal::PortalSession::Request::Kind::screenCast;
    request.sourceTypes = platform_portal::source_type::monitor;
    request.multipleSources = false;
    request.cursorMode = platform_portal::cursor_mode::hidden;
    auto started = std::async(std::launch::async, [&] {
        return platform_portal::PortalSession::start(bus, request, std::chrono::seconds(60));
    });
    if (!answer()) {
        bus->abandonRequests();
        started.get();
        result.problem = "the portal's dialog could not be answered";
        return result;
    }
    auto outcome = started.get();
    if (outcome.outcome != platform_portal::PortalSession::Started::Outcome::granted || outcome.streams.empty()) {
        result.problem = "the portal did not share the screen: " + outcome.problem;
        return result;
    }
    result.cast = std::make_unique<PortalCast>(bus, std::move(outcome.session), outcome.streams.front().node);
    return result;
}

}  // namespace qm::bench
