// The Internet checksum against the plain word-by-word sum of its definition, over lengths,
// alignments and contents that stress the carries.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/checksum/internet_checksum.h"

namespace checksum_test {

// Big-endian 16-bit words added with end-around carry, an odd last byte padded with zero; then
// added to `sum` as the checksum's add() does.
std::uint32_t plain_add(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const std::uint32_t high = bytes[i];
        const std::uint32_t low = i + 1 < bytes.size() ? bytes[i + 1] : 0;
        acc += (high << 8) | low;
    }
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    std::uint64_t total = std::uint64_t(sum) + acc;
    while (total >> 32) total = (total & 0xffffffffu) + (total >> 32);
    return static_cast<std::uint32_t>(total);
}

TEST(InternetChecksum, MatchesThePlainSumOverLengthsAlignmentsAndContents) {
    std::mt19937 rng(7);
    struct Content {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    constexpr std::size_t largest = 5 << 20;  // past the point where wide sums are emptied
    std::vector<Content> contents = {{"random", std::vector<std::uint8_t>(largest + 64)},
                                     {"all ones", std::vector<std::uint8_t>(largest + 64, 0xff)},
                                     {"all zero", std::vector<std::uint8_t>(largest + 64, 0)}};
    for (auto& b : contents[0].bytes) b = static_cast<std::uint8_t>(rng());

    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (std::size_t n : {511u, 512u, 513u, 1159u, 1160u, 1200u, 4095u, 4096u, 65535u, 65536u, 65537u}) {
        lengths.push_back(n);
    }
    for (const auto& c : contents) {
        for (std::size_t align = 0; align < 32; ++align) {
            for (const std::size_t n : lengths) {
                const std::span<const std::uint8_t> bytes(c.bytes.data() + align, n);
                for (const std::uint32_t start : {0u, 0x1234u, 0xfffffffeu}) {
                    ASSERT_EQ(qm::checksum::add(start, bytes), plain_add(start, bytes))
                        << c.name << ", length " << n << ", " << align << " bytes off alignment, sum from " << start;
                }
            }
        }
        for (const std::size_t n : {largest - 1, largest}) {
            const std::span<const std::uint8_t> bytes(c.bytes.data() + 3, n);
            ASSERT_EQ(qm::checksum::add(0, bytes), plain_add(0, bytes)) << c.name << ", length " << n;
        }
    }
}

TEST(InternetChecksum, ChecksTheKnownHeaderAndChainsPieces) {
    // An IPv4 header whose checksum field (0xb861) is right: the folded sum over it is all ones.
    const std::vector<std::uint8_t> header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                              0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    EXPECT_EQ(qm::checksum::fold(qm::checksum::add(0, header)), 0xffff);
    std::vector<std::uint8_t> zeroed = header;
    zeroed[10] = zeroed[11] = 0;
    EXPECT_EQ(qm::checksum::finish(qm::checksum::add(0, zeroed)), 0xb861);

    // Pieces of even length chain: the sum of the parts is the sum of the whole.
    std::vector<std::uint8_t> data(3000);
    std::mt19937 rng(3);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::span<const std::uint8_t> all(data);
    for (const std::size_t cut : {0u, 2u, 20u, 128u, 130u, 1500u, 2998u, 3000u}) {
        const std::uint32_t chained = qm::checksum::add(qm::checksum::add(0, all.first(cut)), all.subspan(cut));
        EXPECT_EQ(qm::checksum::fold(chained), qm::checksum::fold(qm::checksum::add(0, all))) << "cut at " << cut;
    }
}

}  // namespace checksum_test
