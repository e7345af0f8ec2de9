#include "platform/portal/portal_messages.h"

#include <dbus/dbus.h>

namespace qm::platform_portal {

namespace {

// Cap on what one answer may hold: a desktop has a handful of monitors, not thousands.
constexpr std::size_t maxStreams = 64;
constexpr std::size_t maxEntries = 256;

std::optional<std::string> readString(DBusMessageIter& it) {
    const int type = dbus_message_iter_get_arg_type(&it);
    if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
    const char* text = nullptr;
    dbus_message_iter_get_basic(&it, &text);
    return text ? std::optional<std::string>(text) : std::nullopt;
}

std::optional<std::uint32_t> readU32(DBusMessageIter& it) {
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32) return std::nullopt;
    dbus_uint32_t value = 0;
    dbus_message_iter_get_basic(&it, &value);
    return value;
}

// An (ii) structure into `first` and `second`; false (leaving them) when it is not one.
bool readPair(DBusMessageIter& it, int& first, int& second) {
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) return false;
    DBusMessageIter fields;
    dbus_message_iter_recurse(&it, &fields);
    dbus_int32_t values[2] = {0, 0};
    for (auto& value : values) {
        if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_INT32) return false;
        dbus_message_iter_get_basic(&fields, &value);
        dbus_message_iter_next(&fields);
    }
    first = values[0];
    second = values[1];
    return true;
}

// Calls `entry(key, value)` for each entry of the a{sv} at `it`; false when it is not one.
template <class Entry>
bool forEachEntry(DBusMessageIter& it, Entry&& entry) {
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&it) != DBUS_TYPE_DICT_ENTRY)
        return false;
    DBusMessageIter entries;
    dbus_message_iter_recurse(&it, &entries);
    for (std::size_t count = 0; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY; ++count) {
        if (count >= maxEntries) return false;
        DBusMessageIter pair;
        dbus_message_iter_recurse(&entries, &pair);
        const auto key = readString(pair);
        if (!key || !dbus_message_iter_next(&pair) || dbus_message_iter_get_arg_type(&pair) != DBUS_TYPE_VARIANT)
            return false;
        DBusMessageIter value;
        dbus_message_iter_recurse(&pair, &value);
        if (!entry(*key, value)) return false;
        dbus_message_iter_next(&entries);
    }
    return true;
}

// The streams result: a(ua{sv}).
std::optional<std::vector<PortalStream>> readStreams(DBusMessageIter& it) {
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&it) != DBUS_TYPE_STRUCT)
        return std::nullopt;
    std::vector<PortalStream> streams;
    DBusMessageIter items;
    dbus_message_iter_recurse(&it, &items);
    while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRUCT) {
        if (streams.size() >= maxStreams) return std::nullopt;
        DBusMessageIter fields;
        dbus_message_iter_recurse(&items, &fields);
        PortalStream stream;
        const auto node = readU32(fields);
        if (!node || !dbus_message_iter_next(&fields)) return std::nullopt;
        stream.node = *node;
        StreamArea area;
        bool sized = false;
        const bool read = forEachEntry(fields, [&](const std::string& key, DBusMessageIter& value) {
            if (key == "id") {
                if (auto text = readString(value)) stream.id = *text;
            } else if (key == "position") {
                readPair(value, area.x, area.y);
            } else if (key == "size") {
                sized = readPair(value, area.width, area.height);
            } else if (key == "source_type") {
                stream.sourceType = readU32(value).value_or(0);
            }
            return true;
        });
        if (!read) return std::nullopt;
        if (sized && area.width > 0 && area.height > 0) stream.area = area;
        streams.push_back(std::move(stream));
        dbus_message_iter_next(&items);
    }
    return streams;
}

}  // namespace

std::optional<PortalResponse> readResponse(DBusMessage* signal) {
    if (!signal) return std::nullopt;
    DBusMessageIter it;
    if (!dbus_message_iter_init(signal, &it)) return std::nullopt;
    const auto code = readU32(it);
    if (!code || *code > 2 || !dbus_message_iter_next(&it)) return std::nullopt;
    PortalResponse response;
    response.code = PortalResponse::Code(*code);
    const bool read = forEachEntry(it, [&](const std::string& key, DBusMessageIter& value) {
        if (key == "session_handle") {
            response.sessionHandle = readString(value);
        } else if (key == "restore_token") {
            response.restoreToken = readString(value);
        } else if (key == "devices") {
            response.devices = readU32(value);
        } else if (key == "streams") {
            auto streams = readStreams(value);
            if (!streams) return false;
            response.streams = std::move(*streams);
        }
        return true;
    });
    if (!read) return std::nullopt;
    return response;
}

std::string requestPath(const std::string& uniqueName, const std::string& handleToken) {
    std::string sender = uniqueName;
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (auto& c : sender)
        if (c == '.') c = '_';
    return "/org/freedesktop/portal/desktop/request/" + sender + "/" + handleToken;
}

}  // namespace qm::platform_portal
