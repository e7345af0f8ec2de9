#include "platform/portal/portal_session.h"

#include <dbus/dbus.h>
#include <unistd.h>

namespace qm::platform_portal {

namespace {

constexpr const char* screenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* remoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr auto setupLimit = std::chrono::seconds(10);

bool appendPath(DBusMessageIter& it, const std::string& path) {
    const char* text = path.c_str();
    return dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &text);
}

template <class T>
bool appendBasic(DBusMessageIter& it, int type, T value) {
    return dbus_message_iter_append_basic(&it, type, &value);
}

using Started = PortalSession::Started;

Started failed(std::string problem) {
    Started started;
    started.outcome = Started::Outcome::failed;
    started.problem = std::move(problem);
    return started;
}

// Why an answer other than "granted" came.
std::string refusal(const PortalResponse& response) {
    return response.code == PortalResponse::Code::cancelled ? "the person refused" : "the portal ended the request";
}

}  // namespace

std::optional<std::string> PortalSession::missing(const std::shared_ptr<PortalBus>& bus, Request::Kind kind) {
    if (!bus || !bus->connected()) return std::string("no session bus");
    if (auto problem = bus->startPortal()) return problem;
    if (kind == Request::Kind::remoteDesktop) {
        if (!bus->property(remoteDesktop, "version")) return std::string("the desktop portal offers no remote desktop");
        const auto devices = bus->property(remoteDesktop, "AvailableDeviceTypes").value_or(0);
        if ((devices & (device_type::keyboard | device_type::pointer)) == 0)
            return std::string("the desktop portal offers no keyboard or pointer to control");
        return std::nullopt;
    }
    if (!bus->property(screenCast, "version")) return std::string("the desktop portal offers no screen cast");
    if ((bus->property(screenCast, "AvailableSourceTypes").value_or(source_type::monitor) & source_type::monitor) == 0)
        return std::string("the desktop portal cannot share monitors");
    return std::nullopt;
}

Started PortalSession::start(const std::shared_ptr<PortalBus>& bus, const Request& request,
                             std::chrono::milliseconds answerLimit) {
    if (!bus || !bus->connected()) return failed("no session bus");
    if (auto problem = bus->startPortal()) return failed(*problem);
    const bool remote = request.kind == Request::Kind::remoteDesktop;
    const char* sessionInterface = remote ? remoteDesktop : screenCast;
    if (!bus->property(sessionInterface, "version"))
        return failed(std::string("the desktop portal offers no ") + (remote ? "remote desktop" : "screen cast"));

    // What this portal offers, to ask for nothing it would refuse.
    std::uint32_t sourceTypes = request.sourceTypes;
    std::uint32_t cursorMode = request.cursorMode;
    std::uint32_t deviceTypes = request.deviceTypes;
    if (sourceTypes != 0) {
        sourceTypes &= bus->property(screenCast, "AvailableSourceTypes").value_or(source_type::monitor);
        if (sourceTypes == 0) return failed("the desktop portal cannot share these screens");
        const auto modes = bus->property(screenCast, "AvailableCursorModes").value_or(cursor_mode::hidden);
        if (!(modes & cursorMode)) cursorMode = (modes & cursor_mode::embedded) ? cursor_mode::embedded : 0;
    }
    if (remote) {
        deviceTypes &= bus->property(remoteDesktop, "AvailableDeviceTypes").value_or(0);
        if (deviceTypes == 0) return failed("the desktop portal offers no keyboard or pointer to control");
    }

    auto created = bus->request(sessionInterface, "CreateSession",
                                [&](DBusMessageIter& it, const std::string& token) {
                                    return appendOptions(it, {{"handle_token", token},
                                                              {"session_handle_token", token + "s"}});
                                },
                                setupLimit);
    if (!created.response) return failed(created.problem);
    if (created.response->code != PortalResponse::Code::granted || !created.response->sessionHandle)
        return failed("CreateSession: " + refusal(*created.response));
    std::unique_ptr<PortalSession> session(new PortalSession(bus, *created.response->sessionHandle, request.kind));
    const std::string handle = session->handle();

    if (remote) {
        auto devices = bus->request(remoteDesktop, "SelectDevices",
                                    [&](DBusMessageIter& it, const std::string& token) {
                                        return appendPath(it, handle) &&
                                               appendOptions(it, {{"handle_token", token},
                                                                  {"types", deviceTypes}});
                                    },
                                    setupLimit);
        if (!devices.response) return failed(devices.problem);
        if (devices.response->code != PortalResponse::Code::granted)
            return failed("SelectDevices: " + refusal(*devices.response));
    }
    if (sourceTypes != 0) {
        Options options{{"types", sourceTypes}, {"multiple", request.multipleSources}};
        if (cursorMode != 0) options.emplace_back("cursor_mode", cursorMode);
        if (!remote && request.persistMode != persist_mode::none) {
            options.emplace_back("persist_mode", request.persistMode);
            if (!request.restoreToken.empty()) options.emplace_back("restore_token", request.restoreToken);
        }
        auto sources = bus->request(screenCast, "SelectSources",
                                    [&](DBusMessageIter& it, const std::string& token) {
                                        auto asked = options;
                                        asked.emplace_back("handle_token", token);
                                        return appendPath(it, handle) && appendOptions(it, asked);
                                    },
                                    setupLimit);
        if (!sources.response) return failed(sources.problem);
        if (sources.response->code != PortalResponse::Code::granted)
            return failed("SelectSources: " + refusal(*sources.response));
    }

    auto answer = bus->request(sessionInterface, "Start",
                               [&](DBusMessageIter& it, const std::string& token) {
                                   const char* parent = "";
                                   return appendPath(it, handle) && appendBasic(it, DBUS_TYPE_STRING, parent) &&
                                          appendOptions(it, {{"handle_token", token}});
                               },
                               answerLimit);
    if (!answer.response) return failed(answer.problem);
    Started started;
    if (answer.response->code != PortalResponse::Code::granted) {
        started.outcome = answer.response->code == PortalResponse::Code::cancelled ? Started::Outcome::refused
                                                                                  : Started::Outcome::failed;
        started.problem = refusal(*answer.response);
        return started;
    }
    if (remote && (answer.response->devices.value_or(0) & deviceTypes) == 0) {
        started.outcome = Started::Outcome::refused;
        started.problem = "the person shared the screen but not its input";
        return started;
    }
    started.outcome = Started::Outcome::granted;
    started.streams = std::move(answer.response->streams);
    started.restoreToken = answer.response->restoreToken.value_or("");
    started.devices = answer.response->devices.value_or(0);
    started.session = std::move(session);
    return started;
}

PortalSession::~PortalSession() {
    bus_->forgetSession(handle_);
    // Session.Close lives on the session's own object; answered or not, the session is over for us.
    bus_->send("org.freedesktop.portal.Session", "Close", nullptr, handle_.c_str());
}

int PortalSession::openPipeWireRemote(std::string* problem) {
    auto reply = bus_->call(screenCast, "OpenPipeWireRemote", [&](DBusMessageIter& it) {
        return appendPath(it, handle_) && appendOptions(it, {});
    });
    if (!reply.message || dbus_message_get_type(reply.message.get()) == DBUS_MESSAGE_TYPE_ERROR) {
        if (problem) *problem = reply.message ? "OpenPipeWireRemote was refused" : reply.error;
        return -1;
    }
    int fd = -1;
    if (!dbus_message_get_args(reply.message.get(), nullptr, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID) || fd < 0) {
        if (problem) *problem = "OpenPipeWireRemote gave no connection";
        return -1;
    }
    return fd;
}

void PortalSession::onClosed(std::function<void()> closed) { bus_->watchSession(handle_, std::move(closed)); }

bool PortalSession::notify(const char* method, const PortalBus::Arguments& values) {
    return bus_->post(remoteDesktop, method, [&](DBusMessageIter& it) {
        return appendPath(it, handle_) && appendOptions(it, {}) && values(it);
    });
}

bool PortalSession::pointerMotionAbsolute(std::uint32_t streamNode, double x, double y) {
    return notify("NotifyPointerMotionAbsolute", [&](DBusMessageIter& it) {
        return appendBasic(it, DBUS_TYPE_UINT32, dbus_uint32_t(streamNode)) && appendBasic(it, DBUS_TYPE_DOUBLE, x) &&
               appendBasic(it, DBUS_TYPE_DOUBLE, y);
    });
}

bool PortalSession::pointerMotion(double dx, double dy) {
    return notify("NotifyPointerMotion", [&](DBusMessageIter& it) {
        return appendBasic(it, DBUS_TYPE_DOUBLE, dx) && appendBasic(it, DBUS_TYPE_DOUBLE, dy);
    });
}

bool PortalSession::pointerButton(int button, bool pressed) {
    return notify("NotifyPointerButton", [&](DBusMessageIter& it) {
        return appendBasic(it, DBUS_TYPE_INT32, dbus_int32_t(button)) &&
               appendBasic(it, DBUS_TYPE_UINT32, dbus_uint32_t(pressed ? 1 : 0));
    });
}

bool PortalSession::pointerAxisDiscrete(std::uint32_t axis, int steps) {
    return notify("NotifyPointerAxisDiscrete", [&](DBusMessageIter& it) {
        return appendBasic(it, DBUS_TYPE_UINT32, dbus_uint32_t(axis)) &&
               appendBasic(it, DBUS_TYPE_INT32, dbus_int32_t(steps));
    });
}

bool PortalSession::keyboardKeycode(int keycode, bool pressed) {
    return notify("NotifyKeyboardKeycode", [&](DBusMessageIter& it) {
        return appendBasic(it, DBUS_TYPE_INT32, dbus_int32_t(keycode)) &&
               appendBasic(it, DBUS_TYPE_UINT32, dbus_uint32_t(pressed ? 1 : 0));
    });
}

bool PortalSession::keyboardKeysym(std::uint32_t keysym, bool pressed) {
    return notify("NotifyKeyboardKeysym", [&](DBusMessageIter& it) {
        return appendBasic(it, DBUS_TYPE_INT32, dbus_int32_t(keysym)) &&
               appendBasic(it, DBUS_TYPE_UINT32, dbus_uint32_t(pressed ? 1 : 0));
    });
}

}  // namespace qm::platform_portal
