#include "kit/hp/hp_messages.h"

#include <algorithm>
#include <bit>

#include "kit/wire/wire_reader.h"

namespace qm::hp {

std::optional<HPStatusCommand> statusCommandFromRaw(std::uint16_t raw) {
    switch (raw) {
    case 2: case 4: case 11: case 12: return static_cast<HPStatusCommand>(raw);
    default: return std::nullopt;
    }
}

std::vector<std::int32_t> AppleClientMessage::hpEncodings(bool media) {
    std::vector<std::int32_t> list{16, 6, 1, 0, 1104, 1105, 1107, 1109, 1110};
    if (media) list.push_back(1010);
    return list;
}

Expected<Bytes, rfb::RFBError> AppleClientMessage::setEncodings(std::span<const std::int32_t> encodings) {
    if (encodings.size() > 65535) return unexpected(rfb::RFBError::protocolError("Too many encodings"));
    Bytes out{2, 0};
    out.reserve(4 + encodings.size() * 4);
    wire::put16(out, static_cast<std::uint16_t>(encodings.size()));
    for (std::int32_t e : encodings) wire::putS32(out, e);
    return out;
}

Bytes AppleClientMessage::autoFramebufferUpdate(std::int64_t x, std::int64_t y, std::int64_t width,
                                                std::int64_t height, std::uint32_t screen) {
    auto clamp = [](std::int64_t v) { return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 65535)); };
    Bytes out{9, 0};
    wire::put16(out, 1);
    wire::put32(out, screen);
    wire::put16(out, clamp(x));
    wire::put16(out, clamp(y));
    wire::put16(out, clamp(width));
    wire::put16(out, clamp(height));
    return out;
}

Bytes AppleClientMessage::scaleFactor(double factor) {
    Bytes out{8, 0};
    wire::put64(out, std::bit_cast<std::uint64_t>(factor));
    return out;
}

Bytes AppleClientMessage::setDisplay(bool combineAll, std::uint32_t displayID) {
    Bytes out{13, static_cast<std::uint8_t>(combineAll ? 1 : 0)};
    wire::put16(out, 0);
    wire::put32(out, displayID);
    return out;
}

Expected<Bytes, rfb::RFBError> AppleClientMessage::setKeyboardInputSource(std::string_view identifier) {
    if (identifier.size() > 65531) {
        return unexpected(rfb::RFBError::protocolError("Input source identifier is too long"));
    }
    Bytes out{26};
    wire::put16(out, static_cast<std::uint16_t>(4 + identifier.size()));
    wire::put16(out, 1);
    wire::put16(out, static_cast<std::uint16_t>(identifier.size()));
    out.insert(out.end(), identifier.begin(), identifier.end());
    return out;
}

Bytes HPStatus::encode(std::uint16_t command) {
    Bytes out{20, 0};
    wire::put16(out, 4);
    wire::put16(out, 1);
    wire::put16(out, command);
    return out;
}

}  // namespace qm::hp
