// Both bus readers ask one question per call with a short time-out, so a hung service costs a
// quarter of a second per poll and never blocks the host.
#include <cctype>
#include <cstdlib>

#include "platform/crypto/digests.h"
#include "platform/dbus/bus.h"
#include "platform/lock_state/screen_lock_reader.h"

namespace qm::platform_lock {
namespace {

using platform_dbus::Bus;
// Applies to each call by itself: a poll that asks both bus services can spend it twice, 500 ms in
// all.
constexpr auto callTimeout = std::chrono::milliseconds(250);

// The fallback kind counts only when the address is empty. The result can be null, which both
// openers test before they build a reader.
std::shared_ptr<Bus> connect(const std::string& address, Bus::Kind fallback) {
    return address.empty() ? Bus::open(fallback) : Bus::at(address);
}

// A Boolean from the reply (directly or inside a variant).
std::optional<bool> boolean(const platform_dbus::Reply& reply) {
    DBusMessageIter it;
    // A reply without arguments to read means unknown, not unlocked; AnyLockReader::locked()
    // treats the two differently.
    if (!reply.arguments(it)) return std::nullopt;
    return platform_dbus::readBool(it);
}

class ScreenSaverServiceReader final : public ScreenLockReader {
public:
    explicit ScreenSaverServiceReader(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
    std::optional<bool> locked() override {
        return boolean(bus_->call({"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                   "org.freedesktop.ScreenSaver"},
                                  "GetActive", {}, callTimeout));
    }

private:
    std::shared_ptr<Bus> bus_;
};

class LogindLockReader final : public ScreenLockReader {
public:
    // The session path is fixed here, so a later change of XDG_SESSION_ID has no effect on this
    // reader.
    LogindLockReader(std::shared_ptr<Bus> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}
    std::optional<bool> locked() override {
        return boolean(bus_->property({"org.freedesktop.login1", path_, "org.freedesktop.login1.Session"}, "LockedHint",
                                      callTimeout));
    }

private:
    std::shared_ptr<Bus> bus_;
    std::string path_;
};

}  // namespace

// logind escapes session ids in object paths: anything but letters and digits as _xx.
std::string logindSessionPath() {
    const char* id = std::getenv("XDG_SESSION_ID");
    // An empty variable counts as unset; it would otherwise leave a path ending in a slash, which
    // is no valid D-Bus object path.
    std::string name = id && *id ? id : "auto";
    std::string out = "/org/freedesktop/login1/session/";
    // Unsigned, because isalnum is undefined for the negative values a plain char can hold for
    // bytes above 127.
    for (unsigned char ch : name) {
        if (std::isalnum(ch)) {
            out += static_cast<char>(ch);
        } else {
            out += '_';
            // The underscore is escaped as well, so it can't be confused with the escape sign. A
            // session id of "c-1" ends the path as "c_2d1", since '-' is 0x2d.
            crypto::append_hex_lower(out, ch);
        }
    }
    return out;
}

std::unique_ptr<ScreenLockReader> openScreenSaverServiceReader(const std::string& address) {
    auto bus = connect(address, Bus::Kind::session);
    if (!bus) return nullptr;
    return std::make_unique<ScreenSaverServiceReader>(std::move(bus));
}

std::unique_ptr<ScreenLockReader> openLogindLockReader(const std::string& address) {
    auto bus = connect(address, Bus::Kind::system);
    if (!bus) return nullptr;
    return std::make_unique<LogindLockReader>(std::move(bus), logindSessionPath());
}

// Asks in order and stops at the first reader that says locked. A readable "unlocked" turns the
// result to false, an unreadable reader leaves it as it was: nothing, false, nothing gives false.
std::optional<bool> AnyLockReader::locked() {
    std::optional<bool> out;
    for (auto& r : readers_) {
        // openDesktopLockReader() adds the openers' results unchecked, so null entries are
        // expected here.
        if (!r) continue;
        auto one = r->locked();
        if (one && *one) return true;
        if (one) out = false;
    }
    return out;
}

std::unique_ptr<ScreenLockReader> openDesktopLockReader(const std::string& display) {
    std::vector<std::unique_ptr<ScreenLockReader>> readers;
    // The X property comes first; while it says locked, neither bus is asked.
    readers.push_back(openXScreenSaverLockReader(display));
    readers.push_back(openScreenSaverServiceReader());
    readers.push_back(openLogindLockReader());
    return std::make_unique<AnyLockReader>(std::move(readers));
}

}  // namespace qm::platform_lock
