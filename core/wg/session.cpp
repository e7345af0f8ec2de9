/*
 * Seals and opens transport messages with a keypair whose two keys are each held twice: as a ready
 * cipher for work done on the spot, and as a shared OpenKey for batches. seal() spends a counter,
 * lays out the message and encrypts it or leaves that to the batch. open() asks the replay window,
 * gets the plaintext from the batch or its own cipher, and marks the counter only once the tag has
 * proved right.
 */
#include "core/wg/session.h"

#include <atomic>
#include <cstring>

#include "core/wg/messages.h"
#include "platform/bytes/byte_order.h"

namespace quillmere_net::wg {

namespace c = qm::crypto;

namespace {
// Shared by all sessions, so no two keys get the same serial; only uniqueness matters, hence the
// relaxed order.
std::atomic<std::uint64_t> next_key_serial{1};

Session::Opened failed(Session::OpenError error) { return {0, error, {}}; }
}  // namespace

// The initialisers read keys_, not the moved-from `keys`, and rely on keys_ being declared first.
Session::Session(Keypair&& keys, Instant created)
    : keys_(std::move(keys)),
      sealer_(keys_.send.bytes()),
      opener_(keys_.receive.bytes()),
      open_key_(std::make_shared<const OpenKey>(next_key_serial.fetch_add(1, std::memory_order_relaxed),
                                                qm::crypto::SecretKey32(keys_.receive.bytes()))),
      seal_key_(std::make_shared<const OpenKey>(next_key_serial.fetch_add(1, std::memory_order_relaxed),
                                                qm::crypto::SecretKey32(keys_.send.bytes()))),
      created_(created) {}

void Session::open_later(std::span<const std::uint8_t> message, OpenAhead& ahead) const {
    if (message.size() < transport_overhead) return;
    // Only looks, so two copies of one message can both be queued; open() then refuses the second.
    if (!replay_.check(qm::bytes::le64(message.data() + transport_field::counter))) return;
    ahead.add(open_key_, message);
}

std::size_t Session::seal(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out, SealLater* later) {
    const std::size_t padded = padded_size(packet.size());
    const std::size_t total = transport_overhead + padded;
    if (out.size() < total || !can_send()) return 0;
    // Spent before encrypting, so a failed seal skips a number and no nonce is used twice.
    const std::uint64_t counter = send_counter_++;
    std::uint8_t* payload = out.data() + transport_field::payload;
    if (!packet.empty() && packet.data() != payload) std::memmove(payload, packet.data(), packet.size());
    // A 20-byte packet gets 12 zero bytes, making 32 padded and 64 in all.
    std::memset(payload + packet.size(), 0, padded - packet.size());
    qm::bytes::putLe32(out.data(), static_cast<std::uint32_t>(MessageType::transport));
    qm::bytes::putLe32(out.data() + transport_field::receiver, keys_.remote_index);
    qm::bytes::putLe64(out.data() + transport_field::counter, counter);
    std::uint8_t nonce[c::chacha_nonce_size] = {};
    qm::bytes::putLe64(nonce + 4, counter);
    // A queued message is counted in the statistics at once, and `out` must stay where it is until
    // the batch has run.
    if (later != nullptr) later->add(seal_key_, payload, padded, counter);
    else if (!sealer_.seal(payload, nonce, {}, {payload, padded})) return 0;
    stats_.tx_bytes += total;
    ++stats_.tx_packets;
    return total;
}

Session::Opened Session::open(std::span<const std::uint8_t> message, std::span<std::uint8_t> out, OpenAhead* ahead) {
    if (message.size() < transport_overhead) return failed(OpenError::too_small);
    const std::size_t plain = message.size() - transport_overhead;
    if (out.size() < plain) return failed(OpenError::too_small);
    const std::uint64_t counter = qm::bytes::le64(message.data() + transport_field::counter);
    // Not counted in stats_.replays, as nothing has shown yet that the message is authentic.
    if (!replay_.check(counter)) return failed(OpenError::replayed);
    std::uint8_t nonce[c::chacha_nonce_size] = {};
    qm::bytes::putLe64(nonce + 4, counter);
    std::span<std::uint8_t> opened = out.first(plain);
    if (const auto* early = ahead ? ahead->find(message, open_key_->serial) : nullptr) {
        if (!early->authentic) return failed(OpenError::bad_tag);
        // The plaintext stays in the batch's buffer and `out` is left unwritten, so callers must
        // read through `plain`.
        opened = early->plain.first(plain);
    } else if (!opener_.open(out.data(), nonce, {}, message.subspan(transport_field::payload))) {
        return failed(OpenError::bad_tag);
    }
    // Checked again after decryption: only authentic messages move the window.
    if (!replay_.accept(counter)) {
        ++stats_.replays;
        return failed(OpenError::replayed);
    }
    stats_.rx_bytes += message.size();
    ++stats_.rx_packets;
    return {plain, std::nullopt, opened};
}

}  // namespace quillmere_net::wg
