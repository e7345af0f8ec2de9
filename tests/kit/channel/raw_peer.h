// The test as the far end of a channel: runs the handshake by hand over a MemoryTransport and then
// writes whatever frames and records a test needs, sealed with the real session.
#pragma once

#include "kit/channel/channel_frame.h"
#include "kit/channel/client_handshake.h"
#include "kit/channel/server_handshake.h"
#include "tests/kit/channel/memory_transport.h"

#include <gtest/gtest.h>

namespace qm::channel::test {

struct RawPeer {
    std::shared_ptr<MemoryTransport> transport = std::make_shared<MemoryTransport>();
    FrameBuffer frames;
    std::optional<SecureSession> session;

    std::optional<Frame> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        for (;;) {
            auto next = frames.next(0x800000);
            if (next.status == FrameBuffer::Status::frame) return std::move(next.frame);
            if (next.status == FrameBuffer::Status::malformed) return std::nullopt;
            auto bytes = transport->takeWritten(1, timeout);
            if (!bytes) return std::nullopt;
            frames.append(*bytes);
        }
    }
    std::optional<HandshakeMessage> readHandshake() {
        auto frame = readFrame();
        if (!frame || frame->type != 0) return std::nullopt;
        auto message = HandshakeMessage::decode(frame->payload);
        if (!message) return std::nullopt;
        return std::move(*message);
    }
    void writeHandshake(const HandshakeMessage& message) {
        transport->inject(writeFrame(0, message.encode()));
    }
    void writeSealed(std::span<const std::uint8_t> plaintext) {
        auto sealed = session->seal(plaintext);
        ASSERT_TRUE(sealed.has_value());
        transport->inject(writeFrame(1, *sealed));
    }
    std::vector<std::uint8_t> sealedFrame(std::span<const std::uint8_t> plaintext) {
        return writeFrame(1, *session->seal(plaintext));
    }
    void writeRecord(std::uint8_t kind, std::span<const std::uint8_t> body) { writeSealed(buildRecord(kind, body)); }
    void writeRecord(std::uint8_t kind, std::string_view body) {
        writeRecord(kind, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    }
    std::optional<std::vector<std::uint8_t>> readPlaintext() {
        auto frame = readFrame();
        if (!frame || frame->type != 1) return std::nullopt;
        auto plain = session->open(frame->payload);
        if (!plain) return std::nullopt;
        return std::move(*plain);
    }

    // As the client of a channel's accept. The server's transport is `transport`.
    std::optional<HandshakeResult> clientHandshake(DeviceIdentity identity) {
        ClientHandshake client(std::move(identity));
        auto commit = client.start();
        if (!commit) return std::nullopt;
        writeHandshake(*commit);
        auto hello = readHandshake();
        if (!hello) return std::nullopt;
        auto reveal = client.receive(*hello);
        if (!reveal) return std::nullopt;
        writeHandshake(*reveal);
        auto finish = readHandshake();
        if (!finish) return std::nullopt;
        auto result = client.finish(*finish);
        if (!result) return std::nullopt;
        session.emplace(result->session);
        return std::move(*result);
    }

    // As the server of a channel's connect, up to the finish; `trailer` goes out in the same
    // piece as the finish.
    std::optional<HandshakeResult> serverHandshake(DeviceIdentity identity,
                                                   const std::function<std::vector<std::uint8_t>(RawPeer&)>& trailer = {}) {
        ServerHandshake server(std::move(identity));
        auto commit = readHandshake();
        if (!commit) return std::nullopt;
        auto hello = server.receive(*commit);
        if (!hello) return std::nullopt;
        writeHandshake(*hello);
        auto reveal = readHandshake();
        if (!reveal) return std::nullopt;
        auto done = server.complete(*reveal);
        if (!done) return std::nullopt;
        session.emplace(done->second.session);
        auto piece = writeFrame(0, done->first.encode());
        if (trailer) {
            auto more = trailer(*this);
            piece.insert(piece.end(), more.begin(), more.end());
        }
        transport->inject(piece);
        return std::move(done->second);
    }
};

}  // namespace qm::channel::test
