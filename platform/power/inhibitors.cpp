#include "platform/power/inhibitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>

#include "platform/dbus/bus.h"

namespace qm::power {
namespace {

using platform_dbus::Bus;

constexpr auto callTimeout = std::chrono::seconds(3);
const platform_dbus::Object logind{"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager"};
const platform_dbus::Object screenSaver{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                        "org.freedesktop.ScreenSaver"};

class LogindInhibitor final : public Inhibitor {
public:
    explicit LogindInhibitor(platform_dbus::OwnedFd fd) : fd_(std::move(fd)) {}

private:
    platform_dbus::OwnedFd fd_;
};

class ScreenSaverInhibitor final : public Inhibitor {
public:
    ScreenSaverInhibitor(std::shared_ptr<Bus> bus, std::uint32_t cookie) : bus_(std::move(bus)), cookie_(cookie) {}
    ~ScreenSaverInhibitor() override {
        (void)bus_->call(screenSaver, "UnInhibit", platform_dbus::arguments(cookie_), callTimeout);
    }

private:
    std::shared_ptr<Bus> bus_;
    std::uint32_t cookie_;
};

// The X server's screen saver suspended and DPMS off through a connection of this hold's own.
class XScreenSaverSuspension final : public Inhibitor {
public:
    explicit XScreenSaverSuspension(Display* display) : display_(display) {}
    ~XScreenSaverSuspension() override {
        int event = 0, error = 0;
        XScreenSaverSuspend(display_, False);
        if (DPMSQueryExtension(display_, &event, &error)) DPMSEnable(display_);
        XCloseDisplay(display_);
    }

    static std::unique_ptr<Inhibitor> start() {
        if (std::getenv("DISPLAY") == nullptr) return nullptr;
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) return nullptr;
        int event = 0, error = 0;
        if (!XScreenSaverQueryExtension(display, &event, &error)) {
            XCloseDisplay(display);
            return nullptr;
        }
        XScreenSaverSuspend(display, True);
        if (DPMSQueryExtension(display, &event, &error)) DPMSDisable(display);
        XFlush(display);
        return std::make_unique<XScreenSaverSuspension>(display);
    }

private:
    Display* display_;
};

class LogindAnnouncements final : public SleepAnnouncements {
public:
    platform_dbus::Subscription sleep, shutdown;
};

bool firstBoolean(DBusMessage* signal, bool& value) {
    DBusMessageIter it;
    if (!dbus_message_iter_init(signal, &it)) return false;
    const auto read = platform_dbus::readBool(it);
    if (read) value = *read;
    return read.has_value();
}

}  // namespace

std::unique_ptr<Inhibitor> inhibitSleep(const std::string& what, const std::string& who, const std::string& why,
                                        const std::string& mode) {
    auto bus = Bus::open(Bus::Kind::system);
    if (!bus) return nullptr;
    const auto reply = bus->call(logind, "Inhibit", platform_dbus::arguments(what, who, why, mode), callTimeout);
    DBusMessageIter it;
    if (!reply.arguments(it)) return nullptr;
    auto fd = platform_dbus::readFd(it);
    if (!fd) return nullptr;
    return std::make_unique<LogindInhibitor>(std::move(fd));
}

std::unique_ptr<Inhibitor> keepDisplayAwake(const std::string& who, const std::string& why) {
    if (auto bus = Bus::open(Bus::Kind::session)) {
        const auto reply = bus->call(screenSaver, "Inhibit", platform_dbus::arguments(who, why), callTimeout);
        DBusMessageIter it;
        if (reply.arguments(it))
            if (const auto cookie = platform_dbus::readUint32(it); cookie && *cookie != 0)
                return std::make_unique<ScreenSaverInhibitor>(std::move(bus), *cookie);
    }
    return XScreenSaverSuspension::start();
}

std::unique_ptr<SleepAnnouncements> SleepAnnouncements::start(Handlers handlers) {
    auto bus = Bus::open(Bus::Kind::system);
    if (!bus) return nullptr;
    auto watch = std::make_unique<LogindAnnouncements>();
    watch->sleep = bus->subscribe({logind.service, logind.interface, "PrepareForSleep", "", ""},
                                  [sleep = std::move(handlers.sleep)](DBusMessage* signal) {
                                      bool sleeping = false;
                                      if (sleep && firstBoolean(signal, sleeping)) sleep(sleeping);
                                  });
    watch->shutdown = bus->subscribe({logind.service, logind.interface, "PrepareForShutdown", "", ""},
                                     [powerOff = std::move(handlers.powerOff)](DBusMessage* signal) {
                                         bool starting = false;
                                         if (powerOff && firstBoolean(signal, starting) && starting) powerOff();
                                     });
    if (!watch->sleep || !watch->shutdown) return nullptr;
    return watch;
}

}  // namespace qm::power
