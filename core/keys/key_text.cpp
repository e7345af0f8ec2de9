/*
 * Turns key bytes into hex and back, and finds the name for a device. Reading goes through trim,
 * which removes Unicode white space in its UTF-8 form, and then insists on exactly 64 digits.
 * device_name compares decoded bytes, so the letter case or padding of a configured key makes no
 * difference.
 */
#include "core/keys/key_text.h"

#include "core/keys/node_key.h"
#include "platform/crypto/digests.h"

namespace quillmere_net::keys {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of a Unicode white-space character starting at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    auto rest = s.substr(i);
    auto starts = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
    if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
    if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") ||
        starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
        return 3;
    if (starts("\xE2\x80") && rest.size() >= 3) {
        auto d = static_cast<unsigned char>(rest[2]);
        if (d >= 0x80 && d <= 0x8A) return 3;  // U+2000..U+200A
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        std::size_t n = space_at(s, 0);
        if (!n) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        // Find a white-space character that ends exactly at the end of the text.
        std::size_t cut = 0;
        // UTF-8 spaces take one to three bytes, so each length is tried from the end and counts
        // only if one space fills it exactly. For a text ending in E2 80 83, lengths 1 and 2 give
        // 0 and length 3 matches.
        for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
            if (space_at(s, s.size() - len) == len) {
                cut = len;
                break;
            }
        }
        if (!cut) break;
        s.remove_suffix(cut);
    }
    return s;
}

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
    return qm::crypto::hex_lower(bytes);
}

std::optional<std::array<std::uint8_t, 32>> unhex32(std::string_view text) {
    text = trim(text);
    if (text.size() != 64) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = hex_digit(text[2 * i]);
        int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Two digits make one byte, high half first: "a7" gives 10 * 16 + 7 = 167.
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

std::string device_name(const std::array<std::uint8_t, 32>& key, std::span<const NamedKey> peers) {
    std::string short_form = short_text(key);
    for (const auto& p : peers) {
        auto k = unhex32(p.public_key);
        // A configured key that cannot be read is passed over, so one bad entry does not hide
        // those after it.
        if (!k || *k != key) continue;
        if (p.name.empty()) break;
        return p.name + " (" + short_form + ")";
    }
    return short_form;
}

}  // namespace quillmere_net::keys
