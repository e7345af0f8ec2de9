// What a high-performance server sends inside its messages, decoder by decoder; the first byte
// picks one. Formats with a writer must read back what they wrote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kit/hp/hp_clipboard.h"
#include "kit/hp/hp_cursor.h"
#include "kit/hp/hp_display.h"
#include "kit/hp/hp_metadata.h"
#include "kit/hp/srp_wire.h"
#include "kit/coding/rfb_error.h"
#include "kit/wire/wire_reader.h"

using namespace qm::hp;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Feeds one decoder per run, chosen by the remainder of the first byte, and aborts when a value
// that was written does not read back the same. Most decoders get the whole rest once. The cursor
// reader instead takes rectangle after rectangle through one cache, so later ones meet what
// earlier ones left there.
void cursors(std::span<const std::uint8_t> in) {
    // Rectangles of: u8 width, u8 height, u8 id, u16 length, payload.
    HPCursorCache cache;
    qm::wire::WireReader r(in);
    while (!r.isAtEnd()) {
        auto w = r.u8(), h = r.u8(), id = r.u8();
        auto n = r.u16();
        // The header takes five bytes; a shorter tail ends the run.
        if (!w || !h || !id || !n) return;
        // A length beyond the input is cut to what is left: 500 with 20 bytes remaining reads 20.
        auto payload = r.bytes(std::min<std::ptrdiff_t>(*n, r.remaining()));
        try {
            if (auto shape = cache.decode(*id, *payload, 1, 2, *w, *h)) {
                // Four bytes per pixel, so 16 by 8 needs 512. Widening before multiplying keeps
                // the product from overflowing an int.
                if (shape->bgra.size() != std::size_t(shape->width) * std::size_t(shape->height) * 4) std::abort();
                (void)shape->makeImage();
            }
        } catch (const qm::rfb::RFBError&) {
        }
        // Checked after refused rectangles as well, since a failed decode must not overfill the
        // cache either.
        if (cache.size() > HPCursorCache::capacity) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> in(data + 1, size - 1);
    switch (data[0] % 8) {
    case 0:
        cursors(in);
        break;
    case 1: {
        const auto layout = HPDisplayLayout::parse(in, 640, 480);
        if (auto payload = layout.encodedPayload(1)) {
            // Other fallback arguments than in the first parse, so a size that came from them and
            // not from the payload would show as a difference.
            const auto again = HPDisplayLayout::parse(*payload, 1, 1);
            if (again.backingWidth != layout.backingWidth || again.scaledHeight != layout.scaledHeight) std::abort();
        }
        break;
    }
    case 2:
        // The first 16 bytes are passed apart from the data, so shorter input cannot be split.
        if (in.size() >= 16) {
            if (auto pb = HPClipboard::decodeReceived(in.first(16), in.subspan(16))) (void)pb->text();
        }
        break;
    case 3:
        if (auto pb = HPPasteboard::fromArchive(in)) {
            (void)pb->text();
            if (!(*HPPasteboard::fromArchive(pb->archive()) == *pb)) std::abort();
        }
        break;
    case 4:
        if (auto source = HPMetadata::keyboardSource(in)) {
            if (auto encoded = HPMetadata::encodeKeyboardSource(*source)) {
                // Only the secure input flag is compared, not the whole source.
                if (HPMetadata::keyboardSource(*encoded)->secureInput != source->secureInput) std::abort();
            }
        }
        if (auto info = HPMetadata::deviceInfo(in)) (void)HPMetadata::encodeDeviceInfo(*info);
        break;
    case 5:
        if (auto payload = SRPWire::unframe(in)) {
            if (auto challenge = SRPWire::Challenge::parse(*payload)) {
                if (auto encoded = challenge->encoded()) {
                    // The encoded form has four bytes ahead of what unframe expects, so they are
                    // skipped before reading back.
                    const Bytes framed(encoded->begin() + 4, encoded->end());
                    auto again = SRPWire::Challenge::parse(*SRPWire::unframe(framed));
                    if (!again || !(*again == *challenge)) std::abort();
                }
            }
        }
        break;
    case 6:
        if (auto packet = SRPWire::parsePacket2Body(in)) {
            (void)SRPWire::packet2(packet->A, packet->M1, packet->options, packet->clientRandom, 0, true);
        }
        break;
    case 7:
        if (auto config = HPDisplayConfig::decode(in)) (void)config->isDynamic();
        break;
    }
    return 0;
}
