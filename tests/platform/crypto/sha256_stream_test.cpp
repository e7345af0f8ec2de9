// The running SHA-256 against the one-shot digest: any split of the input gives the same
// digest, and reading it midway leaves the running hash undisturbed.
#include <gtest/gtest.h>

#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/digests.h"
#include "platform/crypto/sha256_stream.h"

namespace qm::crypto {
namespace {

// Feeds the running hash whole, in pieces, through a move and after a reset, and compares each
// digest with a fixed answer or the one-shot function. Reading a digest must not finish the hash,
// because the tests go on updating or read it again.
TEST(Sha256Stream, EmptyAndKnownDigests) {
    Sha256Stream empty;
    EXPECT_EQ(hex_lower(empty.digest()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256Stream abc;
    const std::uint8_t text[] = {'a', 'b', 'c'};
    abc.update(text);
    EXPECT_EQ(hex_lower(abc.digest()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Stream, AnySplitMatchesOneShotAndDigestDoesNotEndTheHash) {
    std::vector<std::uint8_t> data(200'000);
    // Multiplying by 131 alone would repeat every 256 bytes; the shifted term changes the pattern
    // every 512.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65536}, data.size()}) {
        Sha256Stream stream;
        for (std::size_t at = 0; at < data.size(); at += piece) {
            const std::size_t n = std::min(piece, data.size() - at);
            stream.update({data.data() + at, n});
            // Read after the first piece only, so the later updates show whether that reading
            // disturbed the state.
            if (at == 0) {
                EXPECT_EQ(stream.digest(), sha256({data.data(), n})) << "piece " << piece;
            }
        }
        EXPECT_EQ(stream.digest(), sha256(data)) << "piece " << piece;
        EXPECT_EQ(stream.digest(), sha256(data)) << "reading twice changes nothing";
    }
    Sha256Stream moved;
    moved.update({data.data(), 10});
    // Ten bytes are less than a 64-byte block, so the move must carry unprocessed input along with
    // the state.
    Sha256Stream target = std::move(moved);
    target.update({data.data() + 10, 90});
    EXPECT_EQ(target.digest(), sha256({data.data(), 100}));
    target.reset();
    EXPECT_EQ(target.digest(), sha256({}));
}

}  // namespace
}  // namespace qm::crypto
