// ChaCha20-Poly1305 with a prepared key (the tunnel's transport keys, ChaChaPolyKey) against
// libsodium's one-shot AEAD, on messages that come from peers. The input is a mode byte (the
// associated data's length), a key, a nonce, the associated data and a message. The message is
// opened as a peer's ciphertext by both (the same answer and the same plaintext), sealed by both
// (the same bytes), opened again, and opened with one byte changed (refused by both).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/crypto/crypto.h"

using namespace qm::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t head = 1 + 32 + 12;
    if (size < head) return 0;
    Key32 key;
    std::memcpy(key.data(), data + 1, 32);
    const std::uint8_t* nonce = data + 33;
    const std::size_t aadSize = std::min<std::size_t>(data[0] % 48, size - head);
    const ByteView aad(data + head, aadSize);
    const ByteView message(data + head + aadSize, size - head - aadSize);
    ChaChaPolyKey prepared(key);

    // As a peer's ciphertext.
    std::vector<std::uint8_t> ours(message.size() + 1), theirs(message.size() + 1);
    const bool ourAnswer = prepared.open(ours.data(), nonce, aad, message);
    const bool theirAnswer = chacha20poly1305_open(theirs.data(), key, nonce, aad, message);
    if (ourAnswer != theirAnswer) std::abort();
    if (ourAnswer && !std::equal(ours.begin(), ours.begin() + (message.size() - aead_tag_size), theirs.begin())) std::abort();

    // As a plaintext, sealed, opened, and opened with a byte changed.
    std::vector<std::uint8_t> sealed(message.size() + aead_tag_size), expected(message.size() + aead_tag_size);
    if (!prepared.seal(sealed.data(), nonce, aad, message)) std::abort();
    chacha20poly1305_seal(expected.data(), key, nonce, aad, message);
    if (sealed != expected) std::abort();
    std::vector<std::uint8_t> opened(message.size() + 1);
    if (!prepared.open(opened.data(), nonce, aad, sealed)) std::abort();
    if (!std::equal(message.begin(), message.end(), opened.begin())) std::abort();
    sealed[data[0] % sealed.size()] ^= static_cast<std::uint8_t>(1u << (data[0] % 8));
    if (prepared.open(opened.data(), nonce, aad, sealed)) std::abort();
    return 0;
}
