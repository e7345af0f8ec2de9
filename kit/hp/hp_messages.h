// The client messages the high-performance dialect adds to the remote-screen protocol (encodings
// announced, automatic updates, scale, display choice, keyboard input source) and the status
// message with its command codes. Each builder returns one complete message, type byte first.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/rfb_error.h"

namespace qm::hp {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class HPStatusCommand : std::uint16_t {
    clipboardChanged = 2,
    unknown4 = 4,
    userSessionChanged = 11,
    heartbeat = 12,
};
// The command of a raw value, or nothing for a value that names none.
std::optional<HPStatusCommand> statusCommandFromRaw(std::uint16_t raw);
constexpr std::uint16_t rawValue(HPStatusCommand c) { return static_cast<std::uint16_t>(c); }

struct AppleClientMessage {
    // 16, 6, 1, 0, 1104, 1105, 1107, 1109, 1110, and 1010 after them with media.
    static std::vector<std::int32_t> hpEncodings(bool media);
    // Message 2; more than 65,535 encodings: "Too many encodings".
    static Expected<Bytes, rfb::RFBError> setEncodings(std::span<const std::int32_t> encodings);
    // Message 9; each coordinate clamped to 0...65,535.
    static Bytes autoFramebufferUpdate(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
                                       std::uint32_t screen);
    // Message 8.
    static Bytes scaleFactor(double factor);
    // Message 13.
    static Bytes setDisplay(bool combineAll, std::uint32_t displayID);
    // Message 26; an identifier over 65,531 UTF-8 bytes: "Input source identifier is too long".
    static Expected<Bytes, rfb::RFBError> setKeyboardInputSource(std::string_view identifier);

    AppleClientMessage() = delete;
};

struct HPStatus {
    // Message 20 carrying a raw command value.
    static Bytes encode(std::uint16_t command);
    HPStatus() = delete;
};

}  // namespace qm::hp
