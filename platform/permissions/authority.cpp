#include "platform/permissions/authority.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/dbus/bus.h"

namespace qm::platform_permissions {

namespace {

using platform_dbus::Bus;

const platform_dbus::Object authority{"org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                      "org.freedesktop.PolicyKit1.Authority"};

// Field 22 of /proc/self/stat: when this process started, in clock ticks since boot.
std::uint64_t startTime() {
    std::ifstream in("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i)
        if (i == 22) return std::stoull(field);
    return 0;
}

template <class T>
bool appendEntry(DBusMessageIter& dictionary, const char* key, int type, const char* signature, T value) {
    DBusMessageIter entry, variant;
    return dbus_message_iter_open_container(&dictionary, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
           platform_dbus::append(entry, key) &&
           dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant) &&
           dbus_message_iter_append_basic(&variant, type, &value) && dbus_message_iter_close_container(&entry, &variant) &&
           dbus_message_iter_close_container(&dictionary, &entry);
}

// The subject (sa{sv}): this process.
bool appendSubject(DBusMessageIter& it) {
    DBusMessageIter subject, details;
    return dbus_message_iter_open_container(&it, DBUS_TYPE_STRUCT, nullptr, &subject) &&
           platform_dbus::append(subject, "unix-process") &&
           dbus_message_iter_open_container(&subject, DBUS_TYPE_ARRAY, "{sv}", &details) &&
           appendEntry(details, "pid", DBUS_TYPE_UINT32, "u", dbus_uint32_t(::getpid())) &&
           appendEntry(details, "start-time", DBUS_TYPE_UINT64, "t", dbus_uint64_t(startTime())) &&
           appendEntry(details, "uid", DBUS_TYPE_INT32, "i", dbus_int32_t(::geteuid())) &&
           dbus_message_iter_close_container(&subject, &details) && dbus_message_iter_close_container(&it, &subject);
}

// The first member of the result (bba{ss}): whether the action is authorised.
std::optional<bool> authorized(const platform_dbus::Reply& reply) {
    DBusMessageIter it, result;
    if (!reply.arguments(it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) return std::nullopt;
    dbus_message_iter_recurse(&it, &result);
    return platform_dbus::readBool(result);
}

}  // namespace

void checkAuthorization(const std::string& action, bool allowInteraction, std::chrono::milliseconds limit,
                        std::function<void(Authorization)> done) {
    auto bus = Bus::open(Bus::Kind::system);
    if (!bus) return done(Authorization::noAuthority);
    // No details: polkitd refuses a call that carries any (a message among them) from a caller
    // other than root, so an agent's prompt says the action's own message.
    const auto arguments = [&action, allowInteraction](DBusMessageIter& it) {
        return appendSubject(it) && platform_dbus::append(it, action) &&
               platform_dbus::append(it, platform_dbus::TextDictionary{{}, false}) &&
               platform_dbus::append(it, std::uint32_t(allowInteraction ? 1 : 0)) && platform_dbus::append(it, "");
    };
    // The call holds the bus until it is answered.
    auto told = [done, bus](platform_dbus::Reply reply) {
        const auto answer = authorized(reply);
        done(!answer ? Authorization::noAuthority : *answer ? Authorization::authorized : Authorization::notAuthorized);
    };
    if (!bus->callAsync(authority, "CheckAuthorization", arguments, limit, std::move(told)))
        done(Authorization::noAuthority);
}

}  // namespace qm::platform_permissions
