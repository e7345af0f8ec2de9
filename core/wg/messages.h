// The four WireGuard messages as values: sizes, field offsets, and little-endian readers and
// writers. Parsing here only checks lengths and the type word; cryptographic checks live in
// handshake.cpp, cookie.cpp and session.cpp. No I/O; usable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace quillmere_net::wg {

enum class MessageType : std::uint32_t {
    initiation = 1,
    response = 2,
    cookie_reply = 3,
    transport = 4,
};

inline constexpr std::size_t initiation_size = 148;
inline constexpr std::size_t response_size = 92;
inline constexpr std::size_t cookie_reply_size = 64;
inline constexpr std::size_t transport_header_size = 16;
inline constexpr std::size_t transport_overhead = transport_header_size + 16;  // header + tag
inline constexpr std::size_t keepalive_size = transport_overhead;
inline constexpr std::size_t mac_size = 16;

// Offsets shared by the handshake messages.
namespace initiation_field {
inline constexpr std::size_t sender = 4, ephemeral = 8, encrypted_static = 40,
                             encrypted_timestamp = 88, mac1 = 116, mac2 = 132;
}
namespace response_field {
inline constexpr std::size_t sender = 4, receiver = 8, ephemeral = 12, encrypted_nothing = 44,
                             mac1 = 60, mac2 = 76;
}
namespace cookie_field {
inline constexpr std::size_t receiver = 4, nonce = 8, encrypted_cookie = 32;
}
namespace transport_field {
inline constexpr std::size_t receiver = 4, counter = 8, payload = 16;
}


// The message type of a datagram when its length fits that type exactly (transport: at
// least a header and a tag) and the three reserved bytes are zero; nullopt otherwise.
std::optional<MessageType> classify(std::span<const std::uint8_t> datagram);

// The receiver index a response, cookie reply or transport message is addressed to.
// Call only after classify() accepted the datagram; initiations carry none (nullopt).
std::optional<std::uint32_t> receiver_index(std::span<const std::uint8_t> datagram);

// The padded plaintext length of a transport payload of `size` bytes (a multiple of 16).
constexpr std::size_t padded_size(std::size_t size) { return (size + 15) & ~std::size_t{15}; }

// Bytes a transport message carrying a packet of `size` bytes occupies.
constexpr std::size_t transport_size(std::size_t size) {
    return transport_overhead + padded_size(size);
}

}  // namespace quillmere_net::wg
