/*
 * Builds the viewer's set-up messages as byte vectors and leaves the sending to the caller. Each
 * starts with its type byte and a zero byte, followed by 16-bit fields; viewerInfo() also puts a
 * length before its body.
 */
#include "kit/hp/apple_prelude.h"

#include "kit/wire/wire_reader.h"

namespace qm::hp {

const std::vector<int>& ApplePrelude::observedCapabilityBits() {
    static const std::vector<int> bits{0, 2, 3, 20, 30, 31, 32, 35, 81};
    return bits;
}

ApplePrelude::Bytes ApplePrelude::capabilityBitmap(std::span<const int> bits) {
    Bytes map(32, 0);
    for (int b : bits) {
        if (b < 0 || b > 255) continue;
        // Bits count from the top of each byte: bit 20 is in byte 2, as 0x80 shifted right by 4,
        // or 0x08.
        map[std::size_t(b / 8)] |= static_cast<std::uint8_t>(0x80 >> (b % 8));
    }
    return map;
}

Expected<ApplePrelude::Bytes, rfb::RFBError> ApplePrelude::viewerInfo(std::optional<ByteView> body,
                                                                      std::uint16_t viewerApp,
                                                                      std::array<std::uint16_t, 3> version,
                                                                      std::span<const int> capabilities) {
    Bytes content;
    if (body) {
        // The length field has 16 bits, so a longer body would be cut to a wrong length by the
        // cast below.
        if (body->size() > 65535) return unexpected(rfb::RFBError::protocolError("Viewer information is too long"));
        content.assign(body->begin(), body->end());
    } else {
        // Two bytes here, two for the application, six for the version and 32 for the bitmap make
        // 42.
        wire::put16(content, 1);
        wire::put16(content, viewerApp);
        for (std::uint16_t part : version) wire::put16(content, part);
        const Bytes map = capabilityBitmap(capabilities);
        content.insert(content.end(), map.begin(), map.end());
    }
    Bytes out{0x21, 0};
    wire::put16(out, static_cast<std::uint16_t>(content.size()));
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

ApplePrelude::Bytes ApplePrelude::setEncryption(std::uint16_t command, bool longForm) {
    Bytes out{0x12, 0};
    wire::put16(out, command);
    wire::put16(out, 1);
    // The last 16-bit field is 1 only for command 1; the long form adds four more bytes.
    wire::put16(out, command == 1 ? 1 : 0);
    if (command == 1 && longForm) wire::put32(out, 1);
    return out;
}

ApplePrelude::Bytes ApplePrelude::setMode(bool control) {
    Bytes out{0x0A, 0};
    wire::put16(out, control ? 1 : 0);
    return out;
}

}  // namespace qm::hp
