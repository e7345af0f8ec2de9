#include "kit/hp/hp_display.h"

#include <algorithm>
#include <limits>

#include "kit/rfb/rfb_messages.h"
#include "kit/text/text_rules.h"
#include "kit/wire/wire_reader.h"

namespace qm::hp {

namespace {

using rfb::RFBError;
using wire::Bytes;

constexpr std::size_t nameField = 120;
constexpr std::size_t modeRecord = 28;
constexpr std::size_t displayFixed = 156;

void putMode(Bytes& out, const HPDisplayMode& m) {
    wire::put32(out, m.width);
    wire::put32(out, m.height);
    wire::put32(out, m.scaledWidth);
    wire::put32(out, m.scaledHeight);
    wire::putF64(out, m.refreshHz);
    wire::put32(out, m.flags);
}

std::string textBeforeZero(const Bytes& field) {
    auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    return text::repairedUtf8(std::string_view(reinterpret_cast<const char*>(field.data()),
                                               static_cast<std::size_t>(end - field.begin())));
}

}  // namespace

HPDisplayRequest::HPDisplayRequest(std::int64_t pixelWidth, std::int64_t pixelHeight, std::int64_t scale,
                                   double refreshHz, bool dynamic, std::string name,
                                   std::optional<PhysicalSize> physicalSizeMM,
                                   std::optional<std::uint32_t> rotationsWord)
    : pixelWidth(pixelWidth), pixelHeight(pixelHeight), scale(scale < 2 ? 1 : scale), refreshHz(refreshHz),
      dynamic(dynamic), name(std::move(name)), physicalSizeMM(physicalSizeMM), rotationsWord(rotationsWord) {}

Expected<Bytes, RFBError> HPDisplayConfig::encode(const HPDisplayRequest& r) {
    constexpr std::int64_t max32 = std::numeric_limits<std::uint32_t>::max();
    if (r.pixelWidth < 0 || r.pixelHeight < 0 || r.pixelWidth > max32 || r.pixelHeight > max32) {
        return unexpected(RFBError::protocolError("Display size"));
    }
    const auto lw = static_cast<std::uint32_t>(r.logicalWidth());
    const auto lh = static_cast<std::uint32_t>(r.logicalHeight());
    std::vector<HPDisplayMode> modes{{static_cast<std::uint32_t>(r.pixelWidth),
                                      static_cast<std::uint32_t>(r.pixelHeight), lw, lh, r.refreshHz, 0}};
    if (r.scale > 1) modes.push_back({lw, lh, lw, lh, r.refreshHz, 0});
    const float physicalW = r.physicalSizeMM ? r.physicalSizeMM->width : float(lw) / 132.0f * 25.4f;
    const float physicalH = r.physicalSizeMM ? r.physicalSizeMM->height : float(lh) / 132.0f * 25.4f;
    const std::size_t n = modes.size();

    Bytes out{29, 0};
    out.reserve(168 + modeRecord * n);
    wire::put16(out, static_cast<std::uint16_t>(164 + modeRecord * n));
    wire::put16(out, 1);  // version
    wire::put16(out, 1);  // display count
    wire::put32(out, 0);  // flags
    wire::put16(out, static_cast<std::uint16_t>(displayFixed + modeRecord * n));
    Bytes name(nameField, 0);
    std::copy_n(r.name.begin(), std::min(r.name.size(), nameField - 1), name.begin());
    out.insert(out.end(), name.begin(), name.end());
    wire::put32(out, r.dynamic ? 1 : 0);
    wire::put32(out, r.dynamic ? 4 : 0);
    wire::putF32(out, physicalW);
    wire::putF32(out, physicalH);
    wire::put32(out, static_cast<std::uint32_t>(r.pixelWidth));
    wire::put32(out, static_cast<std::uint32_t>(r.pixelHeight));
    wire::put16(out, 0);  // current mode
    wire::put16(out, 0);  // preferred mode
    wire::put32(out, r.rotationsWord.value_or(r.dynamic ? 7 : 0));
    wire::put16(out, static_cast<std::uint16_t>(n));
    for (const auto& m : modes) putMode(out, m);
    return out;
}

Expected<HPDisplayConfiguration, RFBError> HPDisplayConfig::decode(std::span<const std::uint8_t> message) {
    wire::WireReader r(message);
#define QM_READ(var, expr)                                \
    auto var##_ = (expr);                                 \
    if (!var##_) return unexpected(var##_.error());       \
    auto var = *var##_
    QM_READ(type, r.u8());
    if (type != 29) return unexpected(RFBError::protocolError("Not 0x1d"));
    QM_READ(pad, r.u8());
    (void)pad;
    QM_READ(length, r.u16());
    if (message.size() < std::size_t(length) + 4) return unexpected(RFBError::protocolError("0x1d size"));
    HPDisplayConfiguration c;
    QM_READ(version, r.u16());
    QM_READ(displays, r.u16());
    QM_READ(flags, r.u32());
    c.version = version;
    c.flags = flags;
    if (displays == 0) return unexpected(RFBError::protocolError("0x1d no display"));
    const auto start = r.offset();
    QM_READ(recordLength, r.u16());
    (void)recordLength;
    QM_READ(name, r.bytes(nameField));
    QM_READ(displayFlags, r.u32());
    QM_READ(displayType, r.u32());
    QM_READ(physicalW, r.f32());
    QM_READ(physicalH, r.f32());
    QM_READ(maxW, r.u32());
    QM_READ(maxH, r.u32());
    QM_READ(current, r.u16());
    QM_READ(preferred, r.u16());
    QM_READ(rotations, r.u32());
    QM_READ(count, r.u16());
    if (std::size_t(r.offset() - start) != displayFixed) return unexpected(RFBError::protocolError("0x1d layout"));
    if (count == 0 || current >= count || preferred >= count) return unexpected(RFBError::protocolError("0x1d modes"));
    c.name = textBeforeZero(name);
    c.displayFlags = displayFlags;
    c.displayType = displayType;
    c.physicalMM = {physicalW, physicalH};
    c.maxWidth = maxW;
    c.maxHeight = maxH;
    c.currentMode = current;
    c.preferredMode = preferred;
    c.rotations = rotations;
    for (int i = 0; i < count; ++i) {
        HPDisplayMode m;
        QM_READ(w, r.u32());
        QM_READ(h, r.u32());
        QM_READ(sw, r.u32());
        QM_READ(sh, r.u32());
        QM_READ(hz, r.f64());
        QM_READ(f, r.u32());
        m = {w, h, sw, sh, hz, f};
        c.modes.push_back(m);
    }
#undef QM_READ
    return c;
}

HPDisplayLayout HPDisplayLayout::parse(std::span<const std::uint8_t> payload, std::int64_t rectWidth,
                                       std::int64_t rectHeight) {
    wire::WireReader r(payload);
    auto next = [&]() -> std::int64_t {
        auto v = r.u16();
        return v ? *v : 0;
    };
    HPDisplayLayout l;
    l.version = static_cast<std::uint16_t>(next());
    const std::int64_t sw = next(), sh = next(), bw = next(), bh = next();
    l.backingWidth = bw != 0 ? bw : sw != 0 ? sw : rectWidth;
    l.backingHeight = bh != 0 ? bh : sh != 0 ? sh : rectHeight;
    l.scaledWidth = sw != 0 ? sw : l.backingWidth;
    l.scaledHeight = sh != 0 ? sh : l.backingHeight;
    l.displayCount = payload.size() >= 132 ? std::int64_t(payload.size() - 20) / 56 : 1;
    l.raw.assign(payload.begin(), payload.end());
    return l;
}

Expected<Bytes, RFBError> HPDisplayLayout::encodedPayload(std::uint32_t displayID) const {
    for (std::int64_t v : {scaledWidth, scaledHeight, backingWidth, backingHeight}) {
        if (v < 0 || v > 65535) return unexpected(RFBError::protocolError("Layout size"));
    }
    const auto sw = static_cast<std::uint16_t>(scaledWidth), sh = static_cast<std::uint16_t>(scaledHeight);
    Bytes out;
    out.reserve(76);
    wire::put16(out, version);
    wire::put16(out, sw);
    wire::put16(out, sh);
    wire::put16(out, static_cast<std::uint16_t>(backingWidth));
    wire::put16(out, static_cast<std::uint16_t>(backingHeight));
    wire::put32(out, 0);
    wire::put32(out, 0x02000000);
    wire::put16(out, 1);
    wire::putF64(out, 60.0);
    wire::putF64(out, double(backingWidth) / double(scaledWidth == 0 ? 1 : scaledWidth));
    wire::put32(out, displayID);
    for (int i = 0; i < 2; ++i) {
        wire::put16(out, 0);
        wire::put16(out, 0);
        wire::put16(out, sw);
        wire::put16(out, sh);
    }
    wire::put32(out, 1);
    const Bytes format = rfb::RFBPixelFormat::bgra().encoded();
    out.insert(out.end(), format.begin(), format.end());
    return out;
}

}  // namespace qm::hp
