// What a secure channel delivers and how it ends: ChannelEvent (one per accepted record, in
// arrival order), ChannelError (the channel's own failures), and ChannelFailure (any error that
// ends a channel or an attempt to open one). Plain values; any thread.
#pragma once

#include "kit/channel/channel_transport.h"
#include "kit/channel/handshake_error.h"
#include "kit/wire/wire_message.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qm::channel {

// The record kind byte is the index of the case.
struct ChannelEvent {
    enum class Kind : std::uint8_t { control = 0, video = 1, file = 2, audio = 3 };
    Kind kind = Kind::video;
    std::optional<wire::WireMessage> message;  // control only
    std::vector<std::uint8_t> bytes;           // video, file and audio

    static ChannelEvent control(wire::WireMessage m) { return {Kind::control, std::move(m), {}}; }
    static ChannelEvent video(std::vector<std::uint8_t> b) { return {Kind::video, std::nullopt, std::move(b)}; }
    static ChannelEvent file(std::vector<std::uint8_t> b) { return {Kind::file, std::nullopt, std::move(b)}; }
    static ChannelEvent audio(std::vector<std::uint8_t> b) { return {Kind::audio, std::nullopt, std::move(b)}; }
    // Bytes the event holds, for bounding what waits for the consumer.
    std::size_t weight() const;
};

struct ChannelError {
    enum class Kind { handshake, closed, malformed };
    Kind kind = Kind::closed;
    HandshakeError handshakeError;  // handshake only

    static ChannelError handshake(HandshakeError e) { return {Kind::handshake, std::move(e)}; }
    static ChannelError closed() { return {Kind::closed, {}}; }
    static ChannelError malformed() { return {Kind::malformed, {}}; }
    friend bool operator==(const ChannelError& a, const ChannelError& b) {
        return a.kind == b.kind && (a.kind != Kind::handshake || a.handshakeError == b.handshakeError);
    }
};

// Any error that ends a channel or an open attempt: the channel's own, the client handshake's
// (the server's refusal among them), a local key failure, or the transport's.
struct ChannelFailure {
    std::variant<ChannelError, HandshakeError, LocalHandshakeError, reach::ConnectError, std::error_code> value;

    ChannelFailure(ChannelError e) : value(std::move(e)) {}
    ChannelFailure(HandshakeError e) : value(std::move(e)) {}
    ChannelFailure(LocalHandshakeError e) : value(e) {}
    ChannelFailure(std::error_code e) : value(e) {}
    ChannelFailure(reach::ConnectError e) : value(std::move(e)) {}
    ChannelFailure(const TransportError& e);
    ChannelFailure(const HandshakeFailure& e);

    template <class T>
    const T* get() const { return std::get_if<T>(&value); }
    bool is(ChannelError::Kind kind) const {
        const auto* e = get<ChannelError>();
        return e && e->kind == kind;
    }
    // Words for logs; never contains secrets.
    std::string describe() const;
    friend bool operator==(const ChannelFailure&, const ChannelFailure&) = default;
};

// Record plaintext: the kind byte, then the body.
std::vector<std::uint8_t> buildRecord(std::uint8_t kind, std::span<const std::uint8_t> body);

// What an opened record becomes on an open channel: an event, nothing (dropped), or malformed.
struct RecordOutcome {
    enum class Status { event, dropped, malformed };
    Status status = Status::dropped;
    std::optional<ChannelEvent> event;
};
RecordOutcome readRecord(std::span<const std::uint8_t> plaintext);

// Limits of invite admission.
inline constexpr std::uint32_t admissionFrameLimit = 0x3000;
inline constexpr std::size_t grantTokenLimit = 8192;
inline constexpr std::string_view grantTokenPrefix = "qmg1.";
inline constexpr std::size_t redemptionTextLimit = 2048;
inline constexpr std::size_t redemptionSecretLength = 32;

// The one message an invite client may send before the host admits it: a small redeemInvite
// or a presentGrant token. `jsonLength` is the size of the record body it came from.
bool preSessionFilter(const wire::WireMessage& message, std::size_t jsonLength);

// What an opened record becomes while invite admission is in force: only a control record
// that passes preSessionFilter; everything else is malformed.
RecordOutcome readAdmissionRecord(std::span<const std::uint8_t> plaintext);

}  // namespace qm::channel
