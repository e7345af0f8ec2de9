// What the desktop portal's ScreenCast and RemoteDesktop interfaces say, as values: the options
// a call carries (a{sv} of booleans, numbers and texts) and the answer a Request object gives
// (its response code and the results the host reads: the session handle, the streams with their
// place on the desktop, the restore token, the devices allowed). Reading never trusts the bus: an
// answer of the wrong shape is no answer. No I/O here; portal_bus moves the messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/dbus/message.h"

struct DBusMessage;
struct DBusMessageIter;

namespace qm::platform_portal {

// Source types, cursor modes, device types and persist modes as the portal numbers them.
namespace source_type {
inline constexpr std::uint32_t monitor = 1;
inline constexpr std::uint32_t window = 2;
inline constexpr std::uint32_t virtualMonitor = 4;
}  // namespace source_type
namespace cursor_mode {
inline constexpr std::uint32_t hidden = 1;
inline constexpr std::uint32_t embedded = 2;
inline constexpr std::uint32_t metadata = 4;
}  // namespace cursor_mode
namespace device_type {
inline constexpr std::uint32_t keyboard = 1;
inline constexpr std::uint32_t pointer = 2;
}  // namespace device_type
namespace persist_mode {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t whileRunning = 1;
inline constexpr std::uint32_t untilRevoked = 2;
}  // namespace persist_mode

// The options a call carries, as one a{sv}.
using platform_dbus::appendOptions;
using platform_dbus::OptionValue;
using platform_dbus::Options;

struct StreamArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const StreamArea&, const StreamArea&) = default;
};

// One PipeWire stream of a started session.
struct PortalStream {
    std::uint32_t node = 0;
    std::string id;                       // the portal's own name of the stream, when it gives one
    std::optional<StreamArea> area;       // where a monitor sits on the desktop, in logical pixels
    std::uint32_t sourceType = 0;         // source_type::monitor, window, ...
    friend bool operator==(const PortalStream&, const PortalStream&) = default;
};

// A Request's answer.
struct PortalResponse {
    enum class Code { granted = 0, cancelled = 1, ended = 2 };
    Code code = Code::ended;
    std::optional<std::string> sessionHandle;
    std::optional<std::string> restoreToken;
    std::optional<std::uint32_t> devices;
    std::vector<PortalStream> streams;
};

// Reads the body of a Request's Response signal (u response, a{sv} results). Unknown results are
// skipped; nothing when the body is not of that shape or the code is not one of the three.
std::optional<PortalResponse> readResponse(DBusMessage* signal);

// The object path of the Request a call with `handleToken` answers through, for the caller's
// unique bus name (":1.42" -> "1_42").
std::string requestPath(const std::string& uniqueName, const std::string& handleToken);

}  // namespace qm::platform_portal
