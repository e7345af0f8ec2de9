// What the test peer programs (the scripted phone, channel_peer, relay_peer) share: reading
// hexadecimal arguments and making the device identity they connect or accept with, from a
// file holding a 32-byte seed or freshly generated.
#pragma once

#include "kit/channel/device_identity.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test::peer {

inline std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

inline std::string toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// The identity in `seedFile` (32 raw bytes), or a new one when the path is empty; nothing when
// the file does not hold a seed.
inline std::optional<channel::DeviceIdentity> identityFrom(const std::string& seedFile, std::string name) {
    if (seedFile.empty()) return channel::DeviceIdentity::generate(std::move(name));
    std::ifstream file(seedFile, std::ios::binary);
    std::vector<std::uint8_t> seed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto identity = channel::DeviceIdentity::fromRawPrivateKey(seed, std::move(name));
    crypto::wipe(seed.data(), seed.size());
    if (!identity) return std::nullopt;
    return *identity;
}

// Standard output line by line, so that the test driving the program sees each line at once.
inline void lineBufferedOutput() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

}  // namespace qm::test::peer
