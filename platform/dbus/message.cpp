#include "platform/dbus/message.h"

#include <unistd.h>

namespace qm::platform_dbus {

void MessageUnref::operator()(DBusMessage* message) const {
    if (message) dbus_message_unref(message);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void OwnedFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

template <class T>
bool appendBasic(DBusMessageIter& it, int type, T value) {
    return dbus_message_iter_append_basic(&it, type, &value);
}

// The value at `it`, or inside the variant there; false when it is not of `type`.
bool at(DBusMessageIter& it, int type, DBusMessageIter& value) {
    value = it;
    if (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_VARIANT) dbus_message_iter_recurse(&it, &value);
    return dbus_message_iter_get_arg_type(&value) == type;
}

template <class Out, class Wire>
std::optional<Out> readBasic(DBusMessageIter& it, int type) {
    DBusMessageIter value;
    if (!at(it, type, value)) return std::nullopt;
    Wire out{};
    dbus_message_iter_get_basic(&value, &out);
    dbus_message_iter_next(&it);
    return static_cast<Out>(out);
}

}  // namespace

bool append(DBusMessageIter& it, bool value) { return appendBasic<dbus_bool_t>(it, DBUS_TYPE_BOOLEAN, value); }
bool append(DBusMessageIter& it, std::uint32_t value) { return appendBasic<dbus_uint32_t>(it, DBUS_TYPE_UINT32, value); }
bool append(DBusMessageIter& it, std::int32_t value) { return appendBasic<dbus_int32_t>(it, DBUS_TYPE_INT32, value); }
bool append(DBusMessageIter& it, std::uint64_t value) { return appendBasic<dbus_uint64_t>(it, DBUS_TYPE_UINT64, value); }

bool append(DBusMessageIter& it, std::string_view value) {
    const std::string text(value);
    return appendBasic(it, DBUS_TYPE_STRING, text.c_str());
}

bool append(DBusMessageIter& it, const ObjectPath& value) {
    return appendBasic(it, DBUS_TYPE_OBJECT_PATH, value.path.c_str());
}

bool append(DBusMessageIter& it, PassFd value) { return appendBasic(it, DBUS_TYPE_UNIX_FD, value.fd); }

bool append(DBusMessageIter& it, const std::vector<std::string>& values) {
    DBusMessageIter array;
    if (!dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &array)) return false;
    bool built = true;
    for (const auto& value : values) built = built && append(array, value);
    return dbus_message_iter_close_container(&it, &array) && built;
}

bool append(DBusMessageIter& it, const TextDictionary& dictionary) {
    const bool variants = dictionary.variants;
    DBusMessageIter array;
    if (!dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, variants ? "{sv}" : "{ss}", &array)) return false;
    bool built = true;
    for (const auto& [key, value] : dictionary.entries) {
        DBusMessageIter entry, variant;
        built = built && dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
                append(entry, key);
        if (variants) {
            built = built && dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant) &&
                    append(variant, value) && dbus_message_iter_close_container(&entry, &variant);
        } else {
            built = built && append(entry, value);
        }
        built = built && dbus_message_iter_close_container(&array, &entry);
    }
    return dbus_message_iter_close_container(&it, &array) && built;
}

bool appendOptions(DBusMessageIter& it, const Options& options) {
    static constexpr const char* signatures[] = {"b", "u", "t", "s", "as"};
    static_assert(std::variant_size_v<OptionValue> == std::size(signatures));
    DBusMessageIter array;
    if (!dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &array)) return false;
    for (const auto& [key, value] : options) {
        DBusMessageIter entry, variant;
        const bool built = dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
                           append(entry, key) &&
                           dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signatures[value.index()], &variant) &&
                           std::visit([&](const auto& v) { return append(variant, v); }, value) &&
                           dbus_message_iter_close_container(&entry, &variant) &&
                           dbus_message_iter_close_container(&array, &entry);
        if (!built) {
            dbus_message_iter_abandon_container_if_open(&it, &array);
            return false;
        }
    }
    return dbus_message_iter_close_container(&it, &array);
}

std::optional<bool> readBool(DBusMessageIter& it) {
    return readBasic<bool, dbus_bool_t>(it, DBUS_TYPE_BOOLEAN);
}

std::optional<std::uint32_t> readUint32(DBusMessageIter& it) {
    return readBasic<std::uint32_t, dbus_uint32_t>(it, DBUS_TYPE_UINT32);
}

std::optional<std::uint64_t> readUint64(DBusMessageIter& it) {
    return readBasic<std::uint64_t, dbus_uint64_t>(it, DBUS_TYPE_UINT64);
}

std::optional<std::string> readString(DBusMessageIter& it) {
    DBusMessageIter value;
    if (!at(it, DBUS_TYPE_STRING, value) && !at(it, DBUS_TYPE_OBJECT_PATH, value)) return std::nullopt;
    const char* text = nullptr;
    dbus_message_iter_get_basic(&value, &text);
    dbus_message_iter_next(&it);
    return std::string(text ? text : "");
}

std::optional<std::vector<std::string>> readStrings(DBusMessageIter& it, std::size_t limit) {
    DBusMessageIter value;
    if (!at(it, DBUS_TYPE_ARRAY, value) || dbus_message_iter_get_element_type(&value) != DBUS_TYPE_STRING)
        return std::nullopt;
    std::vector<std::string> out;
    DBusMessageIter item;
    dbus_message_iter_recurse(&value, &item);
    for (; out.size() < limit && dbus_message_iter_get_arg_type(&item) == DBUS_TYPE_STRING; dbus_message_iter_next(&item)) {
        const char* text = nullptr;
        dbus_message_iter_get_basic(&item, &text);
        out.emplace_back(text ? text : "");
    }
    dbus_message_iter_next(&it);
    return out;
}

OwnedFd readFd(DBusMessageIter& it) {
    DBusMessageIter value;
    if (!at(it, DBUS_TYPE_UNIX_FD, value)) return {};
    int fd = -1;
    // libdbus hands out a duplicate that the reader owns.
    dbus_message_iter_get_basic(&value, &fd);
    dbus_message_iter_next(&it);
    return OwnedFd(fd);
}

}  // namespace qm::platform_dbus
