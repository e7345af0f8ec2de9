#include "kit/hp/hp_metadata.h"

#include <algorithm>

#include "kit/text/text_rules.h"
#include "kit/wire/wire_reader.h"

namespace qm::hp {

namespace {

using rfb::RFBError;
using Bytes = std::vector<std::uint8_t>;

std::string textOf(const Bytes& b) {
    return text::repairedUtf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

std::optional<HPKeyboardSource> HPMetadata::keyboardSource(std::span<const std::uint8_t> payload) {
    wire::WireReader r(payload);
    auto version = r.u16();
    auto flags = r.u32();
    auto length = r.u16();
    if (!version || !flags || !length) return std::nullopt;
    auto id = r.bytes(*length);
    if (!id) return std::nullopt;
    return HPKeyboardSource{(*flags & 1) != 0, textOf(*id)};
}

std::optional<HPDeviceInfo> HPMetadata::deviceInfo(std::span<const std::uint8_t> payload) {
    wire::WireReader r(payload);
    auto version = r.u16();
    auto flags = r.u32();
    auto reserved = r.u32();
    auto l1 = r.u16();
    auto l2 = r.u16();
    auto l3 = r.u16();
    if (!version || !flags || !reserved || !l1 || !l2 || !l3) return std::nullopt;
    auto field = [&](std::uint16_t length) -> std::string {
        if (r.remaining() < length) return {};
        Bytes b = *r.bytes(length);
        b.erase(std::find(b.begin(), b.end(), std::uint8_t{0}), b.end());
        return textOf(b);
    };
    HPDeviceInfo info;
    info.supportsDynamicDrag = (*flags & 1) != 0;
    info.model = field(*l1);
    info.deviceColor = field(*l2);
    info.enclosureColor = field(*l3);
    auto housing = r.u32();
    info.housingColor = housing ? static_cast<std::int32_t>(*housing) : 0;
    return info;
}

Expected<Bytes, RFBError> HPMetadata::encodeKeyboardSource(const HPKeyboardSource& source) {
    if (source.inputSourceID.size() > 65535) {
        return unexpected(RFBError::protocolError("Input source identifier is too long"));
    }
    Bytes out;
    wire::put16(out, 1);
    wire::put32(out, source.secureInput ? 1 : 0);
    wire::put16(out, static_cast<std::uint16_t>(source.inputSourceID.size()));
    out.insert(out.end(), source.inputSourceID.begin(), source.inputSourceID.end());
    return out;
}

Expected<Bytes, RFBError> HPMetadata::encodeDeviceInfo(const HPDeviceInfo& info) {
    const std::string* texts[] = {&info.model, &info.deviceColor, &info.enclosureColor};
    for (const auto* t : texts)
        if (t->size() > 65534) return unexpected(RFBError::protocolError("Device info text is too long"));
    Bytes out;
    wire::put16(out, 2);
    wire::put32(out, info.supportsDynamicDrag ? 1 : 0);
    wire::put32(out, 0);
    for (const auto* t : texts) wire::put16(out, static_cast<std::uint16_t>(t->size() + 1));
    for (const auto* t : texts) {
        out.insert(out.end(), t->begin(), t->end());
        out.push_back(0);
    }
    wire::put32(out, static_cast<std::uint32_t>(info.housingColor));
    return out;
}

const Bytes& HPMetadata::vendorKeysyms() {
    static const Bytes payload = [] {
        Bytes b;
        wire::put16(b, 1);
        wire::put16(b, 4);
        for (std::uint32_t k = 0x1008FD00; k <= 0x1008FD03; ++k) wire::put32(b, k);
        return b;
    }();
    return payload;
}

}  // namespace qm::hp
