// Frames and sealed records. A frame is a 4-byte big-endian length N (the type byte plus the
// payload), a type byte (0 a handshake message, 1 a sealed record) and the payload; the frame
// reader cuts frames from whatever bytes arrive. A session seals one control message per record
// with ChaCha20-Poly1305 under a per-direction 64-bit counter. Values used by one task at a
// time; the keys are wiped when the session goes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "daemon/join/json_text.h"
#include "daemon/join/message.h"
#include "platform/crypto/crypto.h"

namespace quillmered::join {

inline constexpr std::uint32_t frame_limit = 0x800000;
inline constexpr std::uint8_t handshake_frame = 0;
inline constexpr std::uint8_t record_frame = 1;

// The whole frame; checks no limit.
Bytes frame(std::uint8_t type, std::span<const std::uint8_t> payload);

struct Frame {
    std::uint8_t type = 0;
    Bytes payload;
};

class FrameReader {
public:
    enum class Status { frame, need_more, malformed };

    explicit FrameReader(std::uint32_t limit = frame_limit) : limit_(limit) {}
    void append(std::span<const std::uint8_t> bytes);
    // Takes the frame at the front when it is whole; a length of 0 or above the limit is
    // malformed as soon as 5 bytes are in.
    Status next(Frame& out);
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    Bytes buffer_;
    std::size_t start_ = 0;
    std::uint32_t limit_;
};

inline constexpr std::string_view malformed_record = "the other side sent a malformed record";
inline constexpr std::string_view record_unauthenticated = "a record didn't authenticate";
inline constexpr std::string_view out_of_record_numbers = "the session ran out of record numbers";

struct Opened {
    std::uint8_t kind = 0;
    Bytes body;
};

class Session {
public:
    Session(const qm::crypto::SecretKey32& send_key, const qm::crypto::SecretKey32& receive_key,
            std::uint64_t send_counter = 0, std::uint64_t receive_counter = 0);

    // The type-1 frame holding the message as a control record.
    Result<Bytes> seal_message(const WireMessage& message);
    // The type-1 frame holding a record of `kind` with `body`.
    Result<Bytes> seal_record(std::uint8_t kind, std::span<const std::uint8_t> body);
    // The kind and body of the next received record; the counter moves only when it opens.
    Result<Opened> open_message(std::span<const std::uint8_t> payload);

    std::uint64_t send_counter() const { return send_counter_; }
    std::uint64_t receive_counter() const { return receive_counter_; }

    // 4 zero bytes and the counter, big-endian.
    static std::array<std::uint8_t, 12> nonce(std::uint64_t counter);

private:
    qm::crypto::SecretKey32 send_key_;
    qm::crypto::SecretKey32 receive_key_;
    std::uint64_t send_counter_;
    std::uint64_t receive_counter_;
};

}  // namespace quillmered::join
