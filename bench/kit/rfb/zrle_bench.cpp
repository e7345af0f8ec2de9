// ZRLE decoding of full-screen updates recorded once from x11vnc (fixtures/x11vnc-zrle.bin, made
// by record_zrle.py) against bare zlib inflation of the same compressed bytes. The figure is the
// ratio of the two throughputs; the aim is for decoding to reach at least half of bare inflation.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/rfb/framebuffer.h"
#include "kit/rfb/inflater.h"
#include "kit/rfb/zrle.h"
#include "tests/support/checkout_dirs.h"

namespace {

using qm::rfb::Bytes;

// The position and size of a rectangle on the screen, with its still compressed bytes.
struct Rectangle {
    int x, y, width, height;
    Bytes data;
};

// The recorded updates, one list of rectangles each; every rectangle continues one zlib stream.
const std::vector<std::vector<Rectangle>>& updates() {
    // The recording is parsed once and kept. It is a run of updates, each a 16-bit rectangle count
    // followed by the rectangles: x, y, width and height in 16 bits, a 32-bit length, then the
    // data.
    static const auto recorded = [] {
        std::ifstream in(qm::test::sourcePath("bench/kit/rfb/fixtures/x11vnc-zrle.bin"), std::ios::binary);
        const Bytes file((std::istreambuf_iterator<char>(in)), {});
        // A file that cannot be opened also reads as empty, so this stops the run instead of
        // timing nothing.
        if (file.empty()) std::abort();
        std::size_t at = 0;
        auto u16 = [&] {
            // Numbers are stored high byte first, so the bytes 4 and 0 give 1024. The at() calls
            // throw if the file ends inside a number.
            const int v = file.at(at) << 8 | file.at(at + 1);
            at += 2;
            return v;
        };
        std::vector<std::vector<Rectangle>> out;
        while (at < file.size()) {
            std::vector<Rectangle> update(static_cast<std::size_t>(u16()));
            for (auto& r : update) {
                r.x = u16();
                r.y = u16();
                r.width = u16();
                r.height = u16();
                const std::size_t length = std::size_t(u16()) << 16 | std::size_t(u16());
                r.data.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                              file.begin() + static_cast<std::ptrdiff_t>(at + length));
                at += length;
            }
            out.push_back(std::move(update));
        }
        return out;
    }();
    return recorded;
}

std::size_t compressedBytes() {
    std::size_t n = 0;
    for (const auto& u : updates())
        for (const auto& r : u) n += r.data.size();
    return n;
}

void BM_ZrleDecode(benchmark::State& state) {
    qm::rfb::Framebuffer framebuffer(1024, 768);
    for (auto _ : state) {
        // The recording holds one continuous zlib stream, so each pass needs a new inflater and
        // has to feed it the rectangles in recorded order.
        qm::rfb::Inflater inflater;
        for (const auto& update : updates()) {
            for (const auto& r : update) {
                // Tiles are 64 by 64 and partial ones count as whole, so a width of 100 takes two
                // columns. A 1024 by 768 rectangle has 16 * 12 = 192 tiles, and the size passed on
                // is 786,432 * 5 + 512 * 192 = 4,030,464 bytes.
                const std::size_t tiles = std::size_t((r.width + 63) / 64) * std::size_t((r.height + 63) / 64);
                const qm::rfb::ByteView pixels = inflater.inflate(r.data, std::size_t(r.width) * std::size_t(r.height) * 5 + 512 * tiles);
                qm::rfb::decodeZRLE(pixels, framebuffer, r.x, r.y, r.width, r.height);
            }
            framebuffer.finishUpdate();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * compressedBytes()));
}

// The baseline: zlib alone, into one reused buffer.
void BM_BareInflate(benchmark::State& state) {
    // The 8 MiB exceed the 4,030,464 bytes worked out for a full-screen rectangle in the decoding
    // case. Each rectangle is written from the start again.
    Bytes out(1 << 23);
    for (auto _ : state) {
        z_stream s{};
        // Negative window bits select raw deflate, for which zlib expects no header. The setup is
        // inside the loop, as the inflater's is in the decoding case.
        inflateInit2(&s, -15);
        bool first = true;
        for (const auto& update : updates()) {
            for (const auto& r : update) {
                // Only the first rectangle starts with the two-byte zlib header, which raw
                // inflation must not see; the later ones continue in the middle of the stream.
                const std::size_t skip = first ? 2 : 0;
                first = false;
                s.next_in = const_cast<Bytef*>(r.data.data() + skip);
                s.avail_in = static_cast<uInt>(r.data.size() - skip);
                s.next_out = out.data();
                s.avail_out = static_cast<uInt>(out.size());
                // Z_SYNC_FLUSH asks for as much output as the input allows, since a rectangle ends
                // without ending the stream. Negative results are errors.
                if (inflate(&s, Z_SYNC_FLUSH) < 0) std::abort();
                benchmark::DoNotOptimize(out.data());
            }
        }
        inflateEnd(&s);
    }
    // Both cases count compressed input bytes, so their throughputs differ only by time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * compressedBytes()));
}

}  // namespace

BENCHMARK(BM_BareInflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZrleDecode)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
