// The messages a high-performance viewer sends between its login and the switch to encrypted
// records: the ClientInit byte, the viewer information with its capability bitmap, the
// encryption set-up and the mode. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/rfb_error.h"

namespace qm::hp {

struct ApplePrelude {
    using Bytes = std::vector<std::uint8_t>;
    using ByteView = std::span<const std::uint8_t>;

    static constexpr std::uint8_t clientInit = 0xC1;
    // 0, 2, 3, 20, 30, 31, 32, 35, 81.
    static const std::vector<int>& observedCapabilityBits();

    // 32 bytes, bit 0 the top bit of the first byte; entries outside 0...255 are skipped.
    static Bytes capabilityBitmap(std::span<const int> bits);
    // Message 21 hex. A given body is sent as it is (over 65,535 bytes: "Viewer information is too
    // long"); otherwise the 42-byte body of the application number, version and capabilities.
    static Expected<Bytes, rfb::RFBError> viewerInfo(std::optional<ByteView> body, std::uint16_t viewerApp,
                                                     std::array<std::uint16_t, 3> version,
                                                     std::span<const int> capabilities);
    // Message 12 hex: 8 bytes, or 12 for command 1 in the long form.
    static Bytes setEncryption(std::uint16_t command, bool longForm);
    // Message 0A hex.
    static Bytes setMode(bool control);

    ApplePrelude() = delete;
};

}  // namespace qm::hp
