#include "kit/rfb/rfb_messages.h"

#include <algorithm>

#include "kit/wire/wire_reader.h"

namespace qm::rfb {

using wire::put16;
using wire::put32;
using wire::put8;

std::optional<RFBPixelFormat> RFBPixelFormat::fromBytes(ByteView d) {
    if (d.size() < 13) return std::nullopt;
    RFBPixelFormat f;
    f.bitsPerPixel = d[0];
    f.depth = d[1];
    f.bigEndian = d[2] != 0;
    f.trueColour = d[3] != 0;
    f.redMax = static_cast<std::uint16_t>(d[4] << 8 | d[5]);
    f.greenMax = static_cast<std::uint16_t>(d[6] << 8 | d[7]);
    f.blueMax = static_cast<std::uint16_t>(d[8] << 8 | d[9]);
    f.redShift = d[10];
    f.greenShift = d[11];
    f.blueShift = d[12];
    return f;
}

Bytes RFBPixelFormat::encoded() const {
    Bytes out;
    out.reserve(16);
    put8(out, bitsPerPixel);
    put8(out, depth);
    put8(out, bigEndian ? 1 : 0);
    put8(out, trueColour ? 1 : 0);
    put16(out, redMax);
    put16(out, greenMax);
    put16(out, blueMax);
    put8(out, redShift);
    put8(out, greenShift);
    put8(out, blueShift);
    out.insert(out.end(), 3, 0);
    return out;
}

std::optional<RFBEncoding> encodingFromRaw(std::int32_t raw) {
    switch (raw) {
    case 0: case 1: case 6: case 16: case -223: case 1010: case 1103: case 1104: case 1105: case 1107:
    case 1109: case 1110:
        return static_cast<RFBEncoding>(raw);
    default:
        return std::nullopt;
    }
}

Bytes latin1Lossy(std::string_view s) {
    Bytes out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int extra = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
        std::uint32_t cp = extra == 3 ? b & 0x07u : extra == 2 ? b & 0x0Fu : b & 0x1Fu;
        std::size_t j = i + 1;
        bool ok = extra > 0;
        for (int k = 0; ok && k < extra; ++k, ++j) {
            if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = cp << 6 | (static_cast<unsigned char>(s[j]) & 0x3Fu);
        }
        out.push_back(ok && cp <= 0xFF ? static_cast<std::uint8_t>(cp) : std::uint8_t('?'));
        i = ok ? j : std::max(j, i + 1);
    }
    return out;
}

void RFBClientMessage::encodeTo(Bytes& out) const {
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, SetPixelFormat>) {
                out.insert(out.end(), {0, 0, 0, 0});
                auto f = m.format.encoded();
                out.insert(out.end(), f.begin(), f.end());
            } else if constexpr (std::is_same_v<M, SetEncodings>) {
                const auto count = std::min<std::size_t>(m.encodings.size(), 65535);
                out.insert(out.end(), {2, 0});
                put16(out, static_cast<std::uint16_t>(count));
                for (std::size_t i = 0; i < count; ++i) wire::putS32(out, static_cast<std::int32_t>(m.encodings[i]));
            } else if constexpr (std::is_same_v<M, UpdateRequest>) {
                out.insert(out.end(), {3, std::uint8_t(m.incremental ? 1 : 0)});
                put16(out, m.x);
                put16(out, m.y);
                put16(out, m.width);
                put16(out, m.height);
            } else if constexpr (std::is_same_v<M, Key>) {
                out.insert(out.end(), {4, std::uint8_t(m.down ? 1 : 0), 0, 0});
                put32(out, m.keysym);
            } else if constexpr (std::is_same_v<M, Pointer>) {
                out.insert(out.end(), {5, m.mask});
                put16(out, m.x);
                put16(out, m.y);
            } else {
                auto text = latin1Lossy(m.text);
                out.insert(out.end(), {6, 0, 0, 0});
                put32(out, static_cast<std::uint32_t>(text.size()));
                out.insert(out.end(), text.begin(), text.end());
            }
        },
        value);
}

Bytes RFBClientMessage::encoded() const {
    Bytes out;
    encodeTo(out);
    return out;
}

}  // namespace qm::rfb
