/*
 * Cuts a byte stream into frames and seals or opens the records inside them. Received bytes go
 * through FrameReader::append and next, and the payload of a record frame goes to
 * Session::open_message; seal_record makes the whole frame to send. Record numbers aren't sent:
 * each side counts for itself, so records must be opened in exactly the order they were sealed,
 * with none left out.
 */
#include "daemon/join/session.h"

#include <limits>

#include "platform/bytes/byte_order.h"

namespace quillmered::join {

namespace crypto = qm::crypto;

Bytes frame(std::uint8_t type, std::span<const std::uint8_t> payload) {
    // The length counts the type byte but not itself: a payload of 3 bytes gives length 4 and a
    // frame of 8 bytes.
    const auto n = static_cast<std::uint32_t>(payload.size() + 1);
    Bytes out;
    out.reserve(payload.size() + 5);
    qm::bytes::append32(out, n);
    out.push_back(type);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
    // With everything consumed, the buffer can start over without moving any bytes.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

FrameReader::Status FrameReader::next(Frame& out) {
    const std::size_t have = buffer_.size() - start_;
    if (have < 5) return Status::need_more;
    const std::uint8_t* p = buffer_.data() + start_;
    const std::uint32_t n = qm::bytes::be32(p);
    // Checked before waiting for the rest, so a bad length is reported at once. Nothing is
    // consumed, so the reader stays malformed on later calls.
    if (n == 0 || n > limit_) return Status::malformed;
    if (have < std::size_t{n} + 4) return Status::need_more;
    out.type = p[4];
    out.payload.assign(p + 5, p + 4 + n);
    start_ += std::size_t{n} + 4;
    // Keep the buffer from growing without end behind many small frames.
    if (start_ > 65536 && start_ * 2 > buffer_.size()) {
        // Erasing only when more than half is consumed keeps the bytes moved fewer than those
        // dropped: 70000 consumed of 100000 moves 30000. The pointer p is invalid afterwards, so
        // the payload is copied out first.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    return Status::frame;
}

Session::Session(const crypto::SecretKey32& send_key, const crypto::SecretKey32& receive_key,
                 std::uint64_t send_counter, std::uint64_t receive_counter)
    : send_key_(send_key), receive_key_(receive_key), send_counter_(send_counter), receive_counter_(receive_counter) {}

std::array<std::uint8_t, 12> Session::nonce(std::uint64_t counter) {
    std::array<std::uint8_t, 12> n{};
    // Counter 258 sets byte 10 to 1 and byte 11 to 2, leaving the rest zero.
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    return n;
}

Result<Bytes> Session::seal_message(const WireMessage& message) {
    const std::string text = message_text(message);
    return seal_record(0, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Result<Bytes> Session::seal_record(std::uint8_t kind, std::span<const std::uint8_t> body) {
    // Stopping here keeps the counter from wrapping to 0, which would use a nonce twice under the
    // same key.
    if (send_counter_ == std::numeric_limits<std::uint64_t>::max())
        return Result<Bytes>::failure(std::string(out_of_record_numbers));
    crypto::SecretBytes plain(body.size() + 1);
    plain.data()[0] = kind;
    std::copy(body.begin(), body.end(), plain.data() + 1);
    // Sealed straight into its frame: length, type, then ciphertext and tag.
    Bytes out = frame(record_frame, {});
    // A body of 10 bytes makes 11 of plaintext and 27 sealed with the 16-byte tag, so the length
    // field is 28 and the frame 32 bytes.
    const std::size_t sealed = plain.size() + crypto::aead_tag_size;
    const auto n = static_cast<std::uint32_t>(sealed + 1);
    qm::bytes::put32(out.data(), n);
    out.resize(5 + sealed);
    const auto nonce_bytes = nonce(send_counter_);
    crypto::chacha20poly1305_seal(out.data() + 5, send_key_.bytes(), nonce_bytes.data(), {}, plain.view());
    ++send_counter_;
    return out;
}

Result<Opened> Session::open_message(std::span<const std::uint8_t> payload) {
    // Without this check the subtraction below would wrap around for a short payload.
    if (payload.size() < crypto::aead_tag_size) return Result<Opened>::failure(std::string(record_unauthenticated));
    crypto::SecretBytes plain(payload.size() - crypto::aead_tag_size);
    const auto nonce_bytes = nonce(receive_counter_);
    // The library compares the tag in constant time.
    if (!crypto::chacha20poly1305_open(plain.data(), receive_key_.bytes(), nonce_bytes.data(), {}, payload))
        return Result<Opened>::failure(std::string(record_unauthenticated));
    ++receive_counter_;
    // A record must hold at least its kind byte, which is read next.
    if (plain.empty()) return Result<Opened>::failure(std::string(record_unauthenticated));
    Opened opened;
    opened.kind = plain.data()[0];
    opened.body.assign(plain.data() + 1, plain.data() + plain.size());
    return opened;
}

}  // namespace quillmered::join
