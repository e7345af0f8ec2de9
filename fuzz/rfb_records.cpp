// Encrypted records from a peer. The first byte picks the mode; the rest is a run of pieces, each
// behind a 2-byte big-endian length. In sealed mode (bit 0 clear) each piece is a record's content
// (length, body, filler): the target completes it to whole blocks, writes the correct trailer and
// encrypts it, so the hostile content gets past the integrity check into the opening. In raw mode
// each piece goes to the opener as ciphertext. Every piece is also tried as a rekey message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kit/rfb/record_codec.h"
#include "platform/crypto/digests.h"

using namespace qm::rfb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool raw = (data[0] & 1) != 0;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    static const std::vector<std::uint8_t> key(16, 0x42), iv(16, 0x24);
    auto tap = RecordTap::make(key, iv);
    auto sender = CBCStream::make(true, key, iv);
    if (!tap || !sender) std::abort();
    while (rest.size() >= 2) {
        std::size_t length = (std::size_t{rest[0]} << 8) | rest[1];
        rest = rest.subspan(2);
        if (length > rest.size()) length = rest.size();
        const auto piece = rest.first(length);
        rest = rest.subspan(length);

        (void)Rekey::unwrap(piece, key);
        if (raw) {
            (void)tap->open(piece);
            continue;
        }
        std::vector<std::uint8_t> plain(piece.begin(), piece.end());
        while ((plain.size() + RecordFormat::trailerLength) % 16 != 0) plain.push_back(0);
        const std::uint32_t sequence = tap->sequence();
        const std::uint8_t seq[4] = {static_cast<std::uint8_t>(sequence >> 24), static_cast<std::uint8_t>(sequence >> 16),
                                     static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
        const auto trailer = qm::crypto::sha1({seq, plain});
        const std::size_t contentSize = plain.size();
        plain.insert(plain.end(), trailer.begin(), trailer.end());
        auto ciphertext = sender->process(plain);
        if (!ciphertext) std::abort();
        auto body = tap->open(*ciphertext);
        // A body never reaches past the content it came from.
        if (body && body->size() + 2 > contentSize) std::abort();
    }
    return 0;
}
