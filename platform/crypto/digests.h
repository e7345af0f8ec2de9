// The hashes the remote-screen logins and records need besides SHA-256: SHA-1, SHA-512 and MD5
// (over OpenSSL's EVP digests), and SHA-256 as lower-case hexadecimal text. Thread-safe; no throws.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

namespace qm::crypto {

using Digest20 = std::array<std::uint8_t, 20>;
using Digest64 = std::array<std::uint8_t, 64>;
using Digest16 = std::array<std::uint8_t, 16>;

// Each digest of the concatenation of the pieces, in order.
Digest20 sha1(std::initializer_list<std::span<const std::uint8_t>> pieces);
Digest64 sha512(std::initializer_list<std::span<const std::uint8_t>> pieces);
Digest16 md5(std::span<const std::uint8_t> data);

inline Digest20 sha1(std::span<const std::uint8_t> data) { return sha1({data}); }
inline Digest64 sha512(std::span<const std::uint8_t> data) { return sha512({data}); }

// SHA-256 of the data as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> data);
// Lower-case hexadecimal text of any bytes, two digits per byte.
std::string hex_lower(std::span<const std::uint8_t> data);
// The same digits appended to `out`, with no text of their own on the way (for escapes written
// into a buffer the caller sized, or that holds a secret).
void append_hex_lower(std::string& out, std::span<const std::uint8_t> data);
inline void append_hex_lower(std::string& out, std::uint8_t byte) { append_hex_lower(out, {&byte, 1}); }
// Upper-case digits, for the texts written that way (UUIDs, percent escapes).
void append_hex_upper(std::string& out, std::span<const std::uint8_t> data);
inline void append_hex_upper(std::string& out, std::uint8_t byte) { append_hex_upper(out, {&byte, 1}); }

}  // namespace qm::crypto
