#include "kit/rfb/zrle.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "kit/rfb/framebuffer.h"
#include "kit/coding/rfb_error.h"

namespace qm::rfb {

namespace {

constexpr std::size_t tilePixels = 64 * 64;
// Room past a full tile for the last stores of a run.
constexpr std::size_t tileSlack = 8;

// Reads the inflated rectangle by pointer; callers check once how many bytes a step needs.
class TileReader {
public:
    explicit TileReader(ByteView data) : at_(data.data()), end_(data.data() + data.size()) {}

    std::size_t left() const { return std::size_t(end_ - at_); }
    void need(std::size_t count) const {
        if (left() < count) throw ZRLETruncated{};
    }
    std::uint8_t u8() {
        need(1);
        return *at_++;
    }
    std::uint8_t u8Unchecked() { return *at_++; }
    const std::uint8_t* take(std::size_t count) {
        need(count);
        const std::uint8_t* p = at_;
        at_ += count;
        return p;
    }
    std::uint32_t cpixel() { return pixelAt(take(3)); }
    // 1 plus the length bytes up to and including the first that is not 255.
    std::size_t runLength() {
        std::size_t length = 1;
        for (;;) {
            const std::uint8_t b = u8();
            length += b;
            if (b != 255) return length;
        }
    }
    void palette(std::uint32_t* into, int count) {
        const std::uint8_t* p = take(std::size_t(count) * 3);
        for (int i = 0; i < count; ++i) into[i] = pixelAt(p + std::size_t(i) * 3);
    }

    // One CPIXEL (blue, green, red on the wire) as a BGRA pixel in memory order (little-endian).
    static std::uint32_t pixelAt(const std::uint8_t* p) {
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | 0xFF000000u;
    }

private:
    const std::uint8_t* at_;
    const std::uint8_t* end_;
};

// Fills `count` pixels from `to` eight at a time; may write up to seven pixels past the run, which
// the tile's later runs or its slack take.
void fillRun(std::uint32_t* to, std::size_t count, std::uint32_t bgra) {
    const std::uint32_t eight[8] = {bgra, bgra, bgra, bgra, bgra, bgra, bgra, bgra};
    for (std::size_t i = 0; i < count; i += 8) std::memcpy(to + i, eight, 32);
}

void decodePacked(TileReader& in, std::uint32_t* tile, int tw, int th, int size) {
    std::uint32_t palette[16];
    in.palette(palette, size);
    const int bits = size == 2 ? 1 : size <= 4 ? 2 : 4;
    const unsigned valueMask = (1u << bits) - 1;
    const std::size_t rowBytes = (std::size_t(tw) * std::size_t(bits) + 7) / 8;
    for (int row = 0; row < th; ++row) {
        std::uint32_t* out = tile + std::size_t(row) * std::size_t(tw);
        // A short row is read byte by byte, so a bad index before the end is still reported as such.
        const bool whole = in.left() >= rowBytes;
        int bitsLeft = 0;
        std::uint8_t byte = 0;
        for (int col = 0; col < tw; ++col) {
            if (bitsLeft == 0) {
                byte = whole ? in.u8Unchecked() : in.u8();
                bitsLeft = 8;
            }
            bitsLeft -= bits;
            const unsigned index = (byte >> bitsLeft) & valueMask;
            if (index >= unsigned(size)) throw RFBError::protocolError("ZRLE palette index");
            out[col] = palette[index];
        }
    }
}

// Decodes one tile into `tile`; a solid tile gives its colour instead, for the caller to fill.
std::optional<std::uint32_t> decodeTile(TileReader& in, std::uint32_t* tile, int tw, int th) {
    const std::size_t total = std::size_t(tw) * std::size_t(th);
    const std::uint8_t sub = in.u8();
    if (sub == 0) {
        const std::uint8_t* p = in.take(total * 3);
        for (std::size_t i = 0; i < total; ++i) tile[i] = TileReader::pixelAt(p + i * 3);
    } else if (sub == 1) {
        return in.cpixel();
    } else if (sub <= 16) {
        decodePacked(in, tile, tw, th, sub);
    } else if (sub == 128) {
        std::size_t done = 0;
        while (done < total) {
            const std::uint32_t colour = in.cpixel();
            const std::size_t run = in.runLength();
            if (run > total - done) throw RFBError::protocolError("ZRLE run overflow");
            fillRun(tile + done, run, colour);
            done += run;
        }
    } else if (sub >= 130) {
        const int size = sub - 128;
        std::uint32_t palette[128];
        in.palette(palette, size);
        std::size_t done = 0;
        while (done < total) {
            const std::uint8_t b = in.u8();
            const unsigned index = b & 0x7F;
            if (index >= unsigned(size)) throw RFBError::protocolError("ZRLE palette RLE");
            // Most runs are a single pixel: one 16-byte store covers it (and runs up to four); the
            // pixels past the run are rewritten by the next runs or land in the slack.
            const std::uint32_t colour = palette[index];
            const std::uint32_t four[4] = {colour, colour, colour, colour};
            std::memcpy(tile + done, four, 16);
            std::size_t run = 1;
            if (b & 0x80) {
                run = in.runLength();
                if (run > total - done) throw RFBError::protocolError("ZRLE palette RLE");
                if (run > 4) fillRun(tile + done + 4, run - 4, colour);
            }
            done += run;
        }
    } else {
        throw RFBError::protocolError("ZRLE subencoding " + std::to_string(sub));
    }
    return std::nullopt;
}

}  // namespace

void decodeZRLE(ByteView data, Framebuffer& framebuffer, int x, int y, int width, int height) {
    alignas(16) std::uint32_t tile[tilePixels + tileSlack];
    TileReader in(data);
    Framebuffer::Writer writer(framebuffer);
    for (int ty = 0; ty < height; ty += 64) {
        const int th = std::min(64, height - ty);
        for (int tx = 0; tx < width; tx += 64) {
            const int tw = std::min(64, width - tx);
            if (auto solid = decodeTile(in, tile, tw, th)) {
                writer.fillRect(x + tx, y + ty, tw, th, *solid);
            } else {
                writer.writeOpaqueRows(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(tile),
                                                                     std::size_t(tw) * std::size_t(th) * 4),
                                       x + tx, y + ty, tw, th);
            }
        }
    }
}

}  // namespace qm::rfb
