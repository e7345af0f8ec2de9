/*
 * Turns libdbus message iterators into plain values: stream parameters, clipboard signals, logical
 * monitors and shell windows. Small readers at the top check an argument's type before fetching
 * it, and the larger ones are built from them and from eachOption, which walks an a{sv} and hands
 * over key and value. A wrong outer shape gives nullopt, while a wrong or unknown option inside is
 * passed over and leaves the field's default. The functions share no state, so what matters is the
 * order of the iterator steps, which has to follow the message's signature field by field.
 * readCurrentState joins two lists of one reply, the physical monitors by connector and the
 * logical ones that refer to them.
 */
#include "platform/mutter/mutter_values.h"

#include <dbus/dbus.h>

#include <cmath>
#include <cstring>
#include <map>

namespace qm::platform_mutter {

namespace {

int typeAt(DBusMessageIter& it) { return dbus_message_iter_get_arg_type(&it); }

// Calls `entry(key, value)` for each entry of the a{sv} at `it`, `value` inside its variant;
// false when `it` is not at an a{sv}.
template <class F>
bool eachOption(DBusMessageIter& it, F&& entry) {
    // The element type is known even for an empty array, so an empty a{sv} returns true with no
    // call to entry, and only a different shape returns false.
    if (typeAt(it) != DBUS_TYPE_ARRAY || dbus_message_iter_get_element_type(&it) != DBUS_TYPE_DICT_ENTRY) return false;
    DBusMessageIter array;
    dbus_message_iter_recurse(&it, &array);
    while (typeAt(array) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter pair;
        dbus_message_iter_recurse(&array, &pair);
        // An entry with a key that is no string or a value that is no variant is skipped, and the
        // walk goes on. A key that occurs twice reaches entry twice, so with callers that assign,
        // the later one wins.
        if (typeAt(pair) == DBUS_TYPE_STRING) {
            const char* key = nullptr;
            dbus_message_iter_get_basic(&pair, &key);
            dbus_message_iter_next(&pair);
            if (key && typeAt(pair) == DBUS_TYPE_VARIANT) {
                DBusMessageIter value;
                dbus_message_iter_recurse(&pair, &value);
                entry(std::string(key), value);
            }
        }
        dbus_message_iter_next(&array);
    }
    return true;
}

// Object paths are taken as text too, since libdbus hands both out as a char pointer. The copy
// into std::string matters because that pointer belongs to the message.
std::optional<std::string> stringAt(DBusMessageIter& it) {
    if (typeAt(it) != DBUS_TYPE_STRING && typeAt(it) != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
    const char* text = nullptr;
    dbus_message_iter_get_basic(&it, &text);
    return std::string(text ? text : "");
}

std::optional<bool> boolAt(DBusMessageIter& it) {
    if (typeAt(it) != DBUS_TYPE_BOOLEAN) return std::nullopt;
    // libdbus writes a boolean as a 32-bit dbus_bool_t; fetching it straight into a one-byte bool
    // would write past it.
    dbus_bool_t value = 0;
    dbus_message_iter_get_basic(&it, &value);
    return value != 0;
}

// T has to be the C type libdbus uses for Type, because get_basic writes through an untyped
// pointer and the compiler cannot check the pairing.
template <class T, int Type>
std::optional<T> basicAt(DBusMessageIter& it) {
    if (typeAt(it) != Type) return std::nullopt;
    T value{};
    dbus_message_iter_get_basic(&it, &value);
    return value;
}

// An (ii) pair.
std::optional<std::pair<int, int>> pairAt(DBusMessageIter& it) {
    if (typeAt(it) != DBUS_TYPE_STRUCT) return std::nullopt;
    DBusMessageIter inner;
    dbus_message_iter_recurse(&it, &inner);
    const auto first = basicAt<dbus_int32_t, DBUS_TYPE_INT32>(inner);
    // Stepping past the last field leaves the iterator at the invalid type, so a struct with a
    // single int makes second empty and the whole pair is refused.
    dbus_message_iter_next(&inner);
    const auto second = basicAt<dbus_int32_t, DBUS_TYPE_INT32>(inner);
    if (!first || !second) return std::nullopt;
    return std::pair<int, int>{*first, *second};
}

// Stops at limit and drops the rest, so a long list is shortened and not refused. A wrong type and
// an empty array both give an empty list.
std::vector<std::string> stringsAt(DBusMessageIter& it, std::size_t limit) {
    std::vector<std::string> out;
    if (typeAt(it) != DBUS_TYPE_ARRAY || dbus_message_iter_get_element_type(&it) != DBUS_TYPE_STRING) return out;
    DBusMessageIter array;
    dbus_message_iter_recurse(&it, &array);
    while (typeAt(array) == DBUS_TYPE_STRING && out.size() < limit) {
        out.push_back(*stringAt(array));
        dbus_message_iter_next(&array);
    }
    return out;
}

// Range for one side of a picture, 1 to 65536 inclusive: 65536 passes, 0 and 65537 do not.
bool sane(int value) { return value > 0 && value <= 1 << 16; }

}  // namespace

std::optional<StreamParameters> readStreamParameters(DBusMessageIter& it) {
    // Works on a copy, so the caller's iterator stays where it was. Both a variant holding the
    // a{sv} and a bare a{sv} are accepted.
    DBusMessageIter at = it;
    if (typeAt(at) == DBUS_TYPE_VARIANT) dbus_message_iter_recurse(&it, &at);
    StreamParameters out;
    const bool read = eachOption(at, [&](const std::string& key, DBusMessageIter& value) {
        if (key == "position") {
            // A position is not put through sane, as a place on the desktop may well be 0.
            out.position = pairAt(value);
        } else if (key == "size") {
            auto size = pairAt(value);
            // Both sides have to pass, otherwise size stays as it was: 1920 by 0 is not stored as
            // half a size.
            if (size && sane(size->first) && sane(size->second)) out.size = size;
        } else if (key == "output-name") {
            out.outputName = stringAt(value).value_or("");
        }
    });
    if (!read) return std::nullopt;
    return out;
}

std::optional<SelectionOwner> readSelectionOwner(DBusMessage* signal) {
    DBusMessageIter it;
    // The order counts: the signature is read only from a message that is there, and `it` is
    // usable only after init has succeeded.
    if (!signal || !dbus_message_has_signature(signal, "a{sv}") || !dbus_message_iter_init(signal, &it))
        return std::nullopt;
    SelectionOwner out;
    const bool read = eachOption(it, [&](const std::string& key, DBusMessageIter& value) {
        if (key == "mime-types") {
            // Either "as" or mutter's own "(as)".
            if (typeAt(value) == DBUS_TYPE_STRUCT) {
                // One level deeper to reach the list inside the struct; stringsAt would see a
                // struct here and return nothing.
                DBusMessageIter inner;
                dbus_message_iter_recurse(&value, &inner);
                out.mimeTypes = stringsAt(inner, 64);
            } else {
                out.mimeTypes = stringsAt(value, 64);
            }
        } else if (key == "session-is-owner") {
            out.sessionIsOwner = boolAt(value).value_or(false);
        }
    });
    if (!read) return std::nullopt;
    return out;
}

std::optional<SelectionTransfer> readSelectionTransfer(DBusMessage* signal) {
    DBusMessageIter it;
    if (!signal || !dbus_message_has_signature(signal, "su") || !dbus_message_iter_init(signal, &it))
        return std::nullopt;
    // The text is copied before the iterator moves on to the serial, the second of the two
    // arguments.
    auto mime = stringAt(it);
    if (!mime) return std::nullopt;
    dbus_message_iter_next(&it);
    auto serial = basicAt<dbus_uint32_t, DBUS_TYPE_UINT32>(it);
    if (!serial) return std::nullopt;
    return SelectionTransfer{*mime, *serial};
}

namespace {

// What the logical monitors need of a physical one. currentMode is in the mode's own pixels,
// before scale and transform, and stays empty when no usable mode is flagged as current.
struct PhysicalMonitor {
    std::string displayName;
    bool builtIn = false;
    std::optional<std::pair<int, int>> currentMode;
};

// ((ssss) connector first) at `it`.
std::optional<std::string> connectorAt(DBusMessageIter& it) {
    if (typeAt(it) != DBUS_TYPE_STRUCT) return std::nullopt;
    DBusMessageIter inner;
    dbus_message_iter_recurse(&it, &inner);
    return stringAt(inner);
}

// a((ssss)a(siiddada{sv})a{sv})
std::map<std::string, PhysicalMonitor> readMonitors(DBusMessageIter& it) {
    // Keyed by connector, the name by which the logical monitors refer to these entries.
    std::map<std::string, PhysicalMonitor> out;
    if (typeAt(it) != DBUS_TYPE_ARRAY || dbus_message_iter_get_element_type(&it) != DBUS_TYPE_STRUCT) return out;
    DBusMessageIter array;
    dbus_message_iter_recurse(&it, &array);
    while (typeAt(array) == DBUS_TYPE_STRUCT && out.size() < 64) {
        DBusMessageIter monitor;
        dbus_message_iter_recurse(&array, &monitor);
        // connectorAt descends with an iterator of its own, so `monitor` still stands on the
        // connector struct and needs the step below to reach the modes.
        const auto connector = connectorAt(monitor);
        dbus_message_iter_next(&monitor);
        PhysicalMonitor physical;
        if (typeAt(monitor) == DBUS_TYPE_ARRAY && dbus_message_iter_get_element_type(&monitor) == DBUS_TYPE_STRUCT) {
            DBusMessageIter modes;
            dbus_message_iter_recurse(&monitor, &modes);
            // The count bounds the work on one monitor: modes after the first 1024 are not looked
            // at.
            for (int count = 0; typeAt(modes) == DBUS_TYPE_STRUCT && count < 1024; ++count) {
                DBusMessageIter mode;
                dbus_message_iter_recurse(&modes, &mode);
                dbus_message_iter_next(&mode);  // its id
                const auto width = basicAt<dbus_int32_t, DBUS_TYPE_INT32>(mode);
                dbus_message_iter_next(&mode);
                const auto height = basicAt<dbus_int32_t, DBUS_TYPE_INT32>(mode);
                // From the height, four steps pass the refresh rate, the preferred scale and the
                // list of scales and land on the a{sv}. With three, eachOption would stand on the
                // list of doubles, return false, and no mode would count as current.
                for (int skip = 0; skip < 4; ++skip) dbus_message_iter_next(&mode);  // refresh, scales
                bool current = false;
                eachOption(mode, [&](const std::string& key, DBusMessageIter& value) {
                    if (key == "is-current") current = boolAt(value).value_or(false);
                });
                if (current && width && height && sane(*width) && sane(*height))
                    physical.currentMode = std::pair<int, int>{*width, *height};
                dbus_message_iter_next(&modes);
            }
            dbus_message_iter_next(&monitor);
            eachOption(monitor, [&](const std::string& key, DBusMessageIter& value) {
                if (key == "is-builtin") physical.builtIn = boolAt(value).value_or(false);
                if (key == "display-name") physical.displayName = stringAt(value).value_or("");
            });
        }
        // A monitor without a connector name cannot be looked up later and is dropped. A repeated
        // connector replaces the earlier entry.
        if (connector && !connector->empty()) out[*connector] = physical;
        dbus_message_iter_next(&array);
    }
    return out;
}

}  // namespace

// The reply holds a serial, the physical monitors, the logical monitors and the properties, in
// that order. The first three must have the right outer type; properties that cannot be read leave
// the default layout mode.
std::optional<std::vector<LogicalMonitor>> readCurrentState(DBusMessage* reply) {
    DBusMessageIter it;
    if (!reply || !dbus_message_iter_init(reply, &it) || typeAt(it) != DBUS_TYPE_UINT32) return std::nullopt;
    dbus_message_iter_next(&it);
    if (typeAt(it) != DBUS_TYPE_ARRAY) return std::nullopt;
    const auto physical = readMonitors(it);
    dbus_message_iter_next(&it);
    if (typeAt(it) != DBUS_TYPE_ARRAY || dbus_message_iter_get_element_type(&it) != DBUS_TYPE_STRUCT) return std::nullopt;
    // The logical monitors are remembered here and read last, because their sizes depend on
    // layout-mode, which comes after them in the message.
    DBusMessageIter logicals = it;
    dbus_message_iter_next(&it);
    std::uint32_t layoutMode = 1;  // logical, unless told
    eachOption(it, [&](const std::string& key, DBusMessageIter& value) {
        if (key == "layout-mode") layoutMode = basicAt<dbus_uint32_t, DBUS_TYPE_UINT32>(value).value_or(1);
    });
    std::vector<LogicalMonitor> out;
    DBusMessageIter array;
    dbus_message_iter_recurse(&logicals, &array);
    while (typeAt(array) == DBUS_TYPE_STRUCT && out.size() < 64) {
        DBusMessageIter logical;
        dbus_message_iter_recurse(&array, &logical);
        const auto x = basicAt<dbus_int32_t, DBUS_TYPE_INT32>(logical);
        dbus_message_iter_next(&logical);
        const auto y = basicAt<dbus_int32_t, DBUS_TYPE_INT32>(logical);
        dbus_message_iter_next(&logical);
        const auto scale = basicAt<double, DBUS_TYPE_DOUBLE>(logical);
        dbus_message_iter_next(&logical);
        const auto transform = basicAt<dbus_uint32_t, DBUS_TYPE_UINT32>(logical);
        dbus_message_iter_next(&logical);
        const auto primary = boolAt(logical);
        dbus_message_iter_next(&logical);
        std::optional<std::string> connector;
        if (typeAt(logical) == DBUS_TYPE_ARRAY && dbus_message_iter_get_element_type(&logical) == DBUS_TYPE_STRUCT) {
            DBusMessageIter monitors;
            dbus_message_iter_recurse(&logical, &monitors);
            // Just the first connector is taken, so when several monitors show the same picture,
            // the first one's mode and name stand for the group.
            connector = connectorAt(monitors);
        }
        // Advances before the checks below; a continue without this step would meet the same
        // element forever.
        dbus_message_iter_next(&array);
        if (!x || !y || !scale || !transform || !primary || !connector) continue;
        const auto found = physical.find(*connector);
        if (found == physical.end() || !found->second.currentMode) continue;
        auto [width, height] = *found->second.currentMode;
        // Mode 2 is the physical layout, where sizes stay in mode pixels. Otherwise 3840x2160 at
        // scale 1.5 becomes 2560x1440, and a width of 1366 at 1.25 gives 1092.8, rounded to 1093.
        // A scale outside 0.25 to 8 is ignored and the mode's size is kept.
        if (layoutMode != 2 && std::isfinite(*scale) && *scale >= 0.25 && *scale <= 8) {
            width = int(std::lround(width / *scale));
            height = int(std::lround(height / *scale));
        }
        // Turned a quarter (90 and 270 degrees, flipped or not): the sides swap.
        if (*transform % 2 == 1) std::swap(width, height);
        // Checked again after scaling, since a scale below 1 enlarges: 40000 at 0.5 becomes 80000,
        // above 65536, and the monitor is left out. Positions may be negative, down to -1048576.
        if (!sane(width) || !sane(height) || std::abs(*x) > 1 << 20 || std::abs(*y) > 1 << 20) continue;
        LogicalMonitor monitor;
        monitor.connector = *connector;
        monitor.displayName = found->second.displayName;
        monitor.builtIn = found->second.builtIn;
        monitor.primary = *primary;
        monitor.bounds = {*x, *y, width, height};
        out.push_back(std::move(monitor));
    }
    return out;
}

std::optional<std::vector<ShellWindow>> readShellWindows(DBusMessage* reply, std::size_t limit) {
    DBusMessageIter it;
    if (!reply || !dbus_message_has_signature(reply, "a{ta{sv}}") || !dbus_message_iter_init(reply, &it))
        return std::nullopt;
    std::vector<ShellWindow> out;
    DBusMessageIter array;
    dbus_message_iter_recurse(&it, &array);
    while (typeAt(array) == DBUS_TYPE_DICT_ENTRY && out.size() < limit) {
        DBusMessageIter pair;
        dbus_message_iter_recurse(&array, &pair);
        // The outer iterator moves on at once, so the continue below cannot stall the loop; `pair`
        // keeps its own position in the entry.
        dbus_message_iter_next(&array);
        const auto id = basicAt<dbus_uint64_t, DBUS_TYPE_UINT64>(pair);
        if (!id) continue;
        dbus_message_iter_next(&pair);
        ShellWindow window;
        window.id = *id;
        const bool read = eachOption(pair, [&](const std::string& key, DBusMessageIter& value) {
            // Missing options keep the defaults of ShellWindow. Width and height are capped while
            // still unsigned: 4294967295 becomes 65536, where converting to int first would give a
            // negative number.
            if (key == "app-id") window.appId = stringAt(value).value_or("");
            else if (key == "title") window.title = stringAt(value).value_or("");
            else if (key == "wm-class") window.wmClass = stringAt(value).value_or("");
            else if (key == "has-focus") window.hasFocus = boolAt(value).value_or(false);
            else if (key == "is-hidden") window.hidden = boolAt(value).value_or(false);
            else if (key == "width") window.width = int(std::min<dbus_uint32_t>(basicAt<dbus_uint32_t, DBUS_TYPE_UINT32>(value).value_or(0), 1 << 16));
            else if (key == "height") window.height = int(std::min<dbus_uint32_t>(basicAt<dbus_uint32_t, DBUS_TYPE_UINT32>(value).value_or(0), 1 << 16));
        });
        if (read) out.push_back(std::move(window));
    }
    return out;
}

}  // namespace qm::platform_mutter
