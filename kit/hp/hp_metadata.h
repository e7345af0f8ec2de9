// Small records a high-performance server sends as pseudo-rectangles: its keyboard input source
// with the secure-entry flag (1109), facts about its hardware (1110) and the constant vendor
// keysym payload (1107). Readers give nothing for a payload too short for its fixed fields.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/rfb_error.h"

namespace qm::hp {

struct HPKeyboardSource {
    bool secureInput = false;
    std::string inputSourceID;
    friend bool operator==(const HPKeyboardSource&, const HPKeyboardSource&) = default;
};

struct HPDeviceInfo {
    bool supportsDynamicDrag = false;
    std::string model;
    std::string deviceColor;
    std::string enclosureColor;
    std::int32_t housingColor = 0;
    friend bool operator==(const HPDeviceInfo&, const HPDeviceInfo&) = default;
};

struct HPMetadata {
    static std::optional<HPKeyboardSource> keyboardSource(std::span<const std::uint8_t> payload);
    static std::optional<HPDeviceInfo> deviceInfo(std::span<const std::uint8_t> payload);
    // An identifier over 65,535 UTF-8 bytes: "Input source identifier is too long".
    static Expected<std::vector<std::uint8_t>, rfb::RFBError> encodeKeyboardSource(const HPKeyboardSource& source);
    // A string over 65,534 UTF-8 bytes: "Device info text is too long".
    static Expected<std::vector<std::uint8_t>, rfb::RFBError> encodeDeviceInfo(const HPDeviceInfo& info);
    // 00 01 00 04 10 08 FD 00 10 08 FD 01 10 08 FD 02 10 08 FD 03
    static const std::vector<std::uint8_t>& vendorKeysyms();
    HPMetadata() = delete;
};

}  // namespace qm::hp
