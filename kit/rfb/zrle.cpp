#include "kit/rfb/zrle.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cstring>
#include <string>

#include "kit/rfb/framebuffer.h"
#include "kit/rfb/rfb_error.h"

namespace qm::rfb {

namespace {

class TileReader {
public:
    explicit TileReader(ByteView data) : data_(data) {}

    std::uint8_t u8() {
        if (pos_ >= data_.size()) throw ZRLETruncated{};
        return data_[pos_++];
    }
    // One CPIXEL (blue, green, red on the wire) as a BGRA pixel in memory order (little-endian).
    std::uint32_t cpixel() {
        if (data_.size() - pos_ < 3) throw ZRLETruncated{};
        const std::uint8_t* p = data_.data() + pos_;
        pos_ += 3;
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | 0xFF000000u;
    }
    // 1 plus the length bytes up to and including the first that is not 255.
    std::size_t runLength() {
        std::size_t length = 1;
        for (;;) {
            const std::uint8_t b = u8();
            length += b;
            if (b != 255) return length;
        }
    }
    void palette(std::array<std::uint32_t, 128>& into, int count) {
        for (int i = 0; i < count; ++i) into[std::size_t(i)] = cpixel();
    }

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

void storePixel(std::uint8_t* at, std::uint32_t bgra) { std::memcpy(at, &bgra, 4); }

void fill(std::uint8_t* tile, std::size_t from, std::size_t count, std::uint32_t bgra) {
    std::fill_n(reinterpret_cast<std::uint32_t*>(tile) + from, count, bgra);
}

// Decodes one tile into `tile`; a solid tile gives its colour instead, for the caller to fill.
std::optional<std::uint32_t> decodeTile(TileReader& in, std::uint8_t* tile, int tw, int th) {
    const std::size_t total = std::size_t(tw) * std::size_t(th);
    const std::uint8_t sub = in.u8();
    std::array<std::uint32_t, 128> palette{};
    if (sub == 0) {
        for (std::size_t i = 0; i < total; ++i) storePixel(tile + i * 4, in.cpixel());
    } else if (sub == 1) {
        return in.cpixel();
    } else if (sub <= 16) {
        in.palette(palette, sub);
        const int bits = sub == 2 ? 1 : sub <= 4 ? 2 : 4;
        const unsigned valueMask = (1u << bits) - 1;
        for (int row = 0; row < th; ++row) {
            int bitsLeft = 0;
            std::uint8_t byte = 0;
            for (int col = 0; col < tw; ++col) {
                if (bitsLeft == 0) {
                    byte = in.u8();
                    bitsLeft = 8;
                }
                bitsLeft -= bits;
                const unsigned index = (byte >> bitsLeft) & valueMask;
                if (index >= sub) throw RFBError::protocolError("ZRLE palette index");
                storePixel(tile + (std::size_t(row) * std::size_t(tw) + std::size_t(col)) * 4, palette[index]);
            }
        }
    } else if (sub == 128) {
        std::size_t done = 0;
        while (done < total) {
            const std::uint32_t colour = in.cpixel();
            const std::size_t run = in.runLength();
            if (run > total - done) throw RFBError::protocolError("ZRLE run overflow");
            fill(tile, done, run, colour);
            done += run;
        }
    } else if (sub >= 130) {
        const int size = sub - 128;
        in.palette(palette, size);
        std::size_t done = 0;
        while (done < total) {
            const std::uint8_t b = in.u8();
            const unsigned index = b & 0x7F;
            if (index >= unsigned(size)) throw RFBError::protocolError("ZRLE palette RLE");
            std::size_t run = 1;
            if (b & 0x80) run = in.runLength();
            if (run > total - done) throw RFBError::protocolError("ZRLE palette RLE");
            fill(tile, done, run, palette[index]);
            done += run;
        }
    } else {
        throw RFBError::protocolError("ZRLE subencoding " + std::to_string(sub));
    }
    return std::nullopt;
}

}  // namespace

void decodeZRLE(ByteView data, Framebuffer& framebuffer, int x, int y, int width, int height) {
    std::array<std::uint8_t, 64 * 64 * 4> tile{};
    TileReader in(data);
    for (int ty = 0; ty < height; ty += 64) {
        const int th = std::min(64, height - ty);
        for (int tx = 0; tx < width; tx += 64) {
            const int tw = std::min(64, width - tx);
            if (auto solid = decodeTile(in, tile.data(), tw, th)) {
                framebuffer.fillRect(x + tx, y + ty, tw, th, *solid);
            } else {
                framebuffer.writeOpaqueRows(
                    std::span<const std::uint8_t>(tile.data(), std::size_t(tw) * std::size_t(th) * 4), x + tx, y + ty,
                    tw, th);
            }
        }
    }
}

}  // namespace qm::rfb
