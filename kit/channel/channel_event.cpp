#include "kit/channel/channel_event.h"

#include "kit/wire/pairing_records.h"

namespace qm::channel {

std::size_t ChannelEvent::weight() const {
    // A control message is counted at a nominal size; its JSON was at most one frame long.
    return kind == Kind::control ? 256 : bytes.size() + 64;
}

ChannelFailure::ChannelFailure(const TransportError& e)
    : value(std::visit([](const auto& v) -> decltype(value) { return v; }, e)) {}

ChannelFailure::ChannelFailure(const HandshakeFailure& e)
    : value(std::visit([](const auto& v) -> decltype(value) { return v; }, e)) {}

std::string ChannelFailure::describe() const {
    if (const auto* e = get<ChannelError>()) {
        switch (e->kind) {
            case ChannelError::Kind::handshake: return "handshake refused: " + e->handshakeError.refusalReason();
            case ChannelError::Kind::closed: return "channel closed";
            case ChannelError::Kind::malformed: return "malformed data from peer";
        }
    }
    if (const auto* e = get<HandshakeError>()) return "handshake failed: " + e->refusalReason();
    if (const auto* e = get<LocalHandshakeError>()) return channel::describe(*e);
    if (const auto* e = get<reach::ConnectError>()) return channel::describe(TransportError(*e));
    return get<std::error_code>()->message();
}

std::vector<std::uint8_t> buildRecord(std::uint8_t kind, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> plaintext;
    plaintext.reserve(body.size() + 1);
    plaintext.push_back(kind);
    plaintext.insert(plaintext.end(), body.begin(), body.end());
    return plaintext;
}

RecordOutcome readRecord(std::span<const std::uint8_t> plaintext) {
    using Status = RecordOutcome::Status;
    if (plaintext.empty()) return {Status::malformed, {}};
    const auto body = plaintext.subspan(1);
    std::vector<std::uint8_t> bytes(body.begin(), body.end());
    switch (plaintext[0]) {
        case 0: {
            auto message = wire::WireMessage::decode(body);
            if (!message) return {Status::dropped, {}};
            return {Status::event, ChannelEvent::control(std::move(*message))};
        }
        case 1: return {Status::event, ChannelEvent::video(std::move(bytes))};
        case 2: return {Status::event, ChannelEvent::file(std::move(bytes))};
        case 3: return {Status::event, ChannelEvent::audio(std::move(bytes))};
        default: return {Status::dropped, {}};
    }
}

bool preSessionFilter(const wire::WireMessage& message, std::size_t jsonLength) {
    if (const auto* grant = message.as<wire::msg::PresentGrant>()) {
        return grant->token.size() <= grantTokenLimit && grant->token.starts_with(grantTokenPrefix);
    }
    if (const auto* redeem = message.as<wire::msg::RedeemInvite>()) {
        return jsonLength <= redemptionTextLimit && pairing::PairingInvite::isValidID(redeem->id) &&
               redeem->secret.size() == redemptionSecretLength;
    }
    return false;
}

RecordOutcome readAdmissionRecord(std::span<const std::uint8_t> plaintext) {
    using Status = RecordOutcome::Status;
    if (plaintext.empty() || plaintext[0] != 0) return {Status::malformed, {}};
    const auto body = plaintext.subspan(1);
    auto message = wire::WireMessage::decode(body);
    if (!message || !preSessionFilter(*message, body.size())) return {Status::malformed, {}};
    return {Status::event, ChannelEvent::control(std::move(*message))};
}

}  // namespace qm::channel
