// The display a high-performance viewer asks for (message 29: pixel size, backing scale, refresh
// rate, dynamic or not, name, physical size, rotations) and the server's description of the
// shared display's geometry (the display-layout pseudo-rectangle). Values and pure functions;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/rfb_error.h"

namespace qm::hp {

struct HPDisplayRequest {
    struct PhysicalSize {
        float width = 0;
        float height = 0;
        friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
    };

    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    std::int64_t scale = 1;  // pixels per point; below 2 stored as 1
    double refreshHz = 60.0;
    bool dynamic = false;
    std::string name;
    std::optional<PhysicalSize> physicalSizeMM;  // absent: derived at 132 points per inch
    std::optional<std::uint32_t> rotationsWord;  // absent: 7 when dynamic, else 0

    HPDisplayRequest(std::int64_t pixelWidth, std::int64_t pixelHeight, std::int64_t scale, double refreshHz,
                     bool dynamic, std::string name, std::optional<PhysicalSize> physicalSizeMM = std::nullopt,
                     std::optional<std::uint32_t> rotationsWord = std::nullopt);

    std::int64_t logicalWidth() const { return pixelWidth / scale; }
    std::int64_t logicalHeight() const { return pixelHeight / scale; }

    friend bool operator==(const HPDisplayRequest&, const HPDisplayRequest&) = default;
};

struct HPDisplayMode {
    std::uint32_t width = 0;  // pixels
    std::uint32_t height = 0;
    std::uint32_t scaledWidth = 0;  // points
    std::uint32_t scaledHeight = 0;
    double refreshHz = 0;
    std::uint32_t flags = 0;
    friend bool operator==(const HPDisplayMode&, const HPDisplayMode&) = default;
};

struct HPDisplayConfiguration {
    std::uint16_t version = 0;
    std::uint32_t flags = 0;
    std::uint32_t displayFlags = 0;
    std::uint32_t displayType = 0;
    std::vector<float> physicalMM;  // width, height
    std::uint32_t maxWidth = 0;
    std::uint32_t maxHeight = 0;
    std::uint16_t currentMode = 0;
    std::uint16_t preferredMode = 0;
    std::uint32_t rotations = 0;
    std::string name;
    std::vector<HPDisplayMode> modes;

    bool isDynamic() const { return (displayFlags & 1) != 0; }
    friend bool operator==(const HPDisplayConfiguration&, const HPDisplayConfiguration&) = default;
};

struct HPDisplayConfig {
    // The whole message 29 (168 + 28 per mode bytes); a pixel size outside 0...4,294,967,295:
    // "Display size".
    static Expected<std::vector<std::uint8_t>, rfb::RFBError> encode(const HPDisplayRequest& request);
    // A whole message 29: "Not 0x1d", "0x1d size", "0x1d no display", "0x1d layout", "0x1d modes",
    // "Message too short".
    static Expected<HPDisplayConfiguration, rfb::RFBError> decode(std::span<const std::uint8_t> message);
    HPDisplayConfig() = delete;
};

struct HPDisplayLayout {
    std::uint16_t version = 0;
    std::int64_t scaledWidth = 0;  // points
    std::int64_t scaledHeight = 0;
    std::int64_t backingWidth = 0;  // pixels
    std::int64_t backingHeight = 0;
    std::int64_t displayCount = 1;
    std::vector<std::uint8_t> raw;  // the payload as received

    // Never fails: missing fields read as 0 and fall back to the other size, then to the
    // rectangle's.
    static HPDisplayLayout parse(std::span<const std::uint8_t> payload, std::int64_t rectWidth,
                                 std::int64_t rectHeight);
    // The 76-byte payload of one display; a size outside 0...65,535: "Layout size".
    Expected<std::vector<std::uint8_t>, rfb::RFBError> encodedPayload(std::uint32_t displayID) const;

    friend bool operator==(const HPDisplayLayout&, const HPDisplayLayout&) = default;
};

}  // namespace qm::hp
