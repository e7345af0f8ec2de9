// D-Bus message bodies written and read in C++ values: a method's arguments appended one by one
// (`arguments("idle:sleep", "Quillmere", why, "block")`), and the values of a reply read in turn,
// a variant opened on the way. Reading never trusts the sender: a value of another type is
// nothing, and the iterator stays where it was.
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::platform_dbus {

struct MessageUnref {
    void operator()(DBusMessage* message) const;
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Appends a method's arguments; false when the message could not be built.
using Arguments = std::function<bool(DBusMessageIter&)>;

// An object path argument ("o"), apart from a string ("s").
struct ObjectPath {
    std::string path;
};

// A descriptor this process owns: closed when dropped.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    ~OwnedFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

// A descriptor lent to a message ("h"): the message takes a copy of its own.
struct PassFd {
    int fd = -1;
};

bool append(DBusMessageIter& it, bool value);
bool append(DBusMessageIter& it, std::uint32_t value);
bool append(DBusMessageIter& it, std::int32_t value);
bool append(DBusMessageIter& it, std::uint64_t value);
bool append(DBusMessageIter& it, std::string_view value);
inline bool append(DBusMessageIter& it, const char* value) { return append(it, std::string_view(value)); }
inline bool append(DBusMessageIter& it, const std::string& value) { return append(it, std::string_view(value)); }
bool append(DBusMessageIter& it, const ObjectPath& value);
bool append(DBusMessageIter& it, PassFd value);
// "as"
bool append(DBusMessageIter& it, const std::vector<std::string>& values);
// A dictionary of texts: "a{sv}" (each text in a variant), or "a{ss}" when `variants` is false.
struct TextDictionary {
    std::vector<std::pair<std::string, std::string>> entries;
    bool variants = true;
};
bool append(DBusMessageIter& it, const TextDictionary& dictionary);
// The options a call carries: an "a{sv}" whose values are booleans ("b"), numbers ("u", "t"),
// texts ("s") and lists of texts ("as"), in the order given.
using OptionValue = std::variant<bool, std::uint32_t, std::uint64_t, std::string, std::vector<std::string>>;
using Options = std::vector<std::pair<std::string, OptionValue>>;
bool appendOptions(DBusMessageIter& it, const Options& options);

// Arguments that append each of `values` in order, taken by value.
template <class... Values>
Arguments arguments(Values... values) {
    return [... values = std::move(values)](DBusMessageIter& it) { return (append(it, values) && ...); };
}

// Readers of the value at `it`, which move `it` on past it when it has that type. A variant is
// looked into.
std::optional<bool> readBool(DBusMessageIter& it);
std::optional<std::uint32_t> readUint32(DBusMessageIter& it);
std::optional<std::uint64_t> readUint64(DBusMessageIter& it);
std::optional<std::string> readString(DBusMessageIter& it);  // "s" or "o"
// "as": its first `limit` texts (the rest passed over).
std::optional<std::vector<std::string>> readStrings(DBusMessageIter& it, std::size_t limit);
OwnedFd readFd(DBusMessageIter& it);

}  // namespace qm::platform_dbus
