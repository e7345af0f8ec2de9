// Handshake messages from a hostile peer. The input is up to three JSON payloads split at 0xFF
// (a byte that never occurs in UTF-8); the first byte picks the side that receives them. Each
// payload is decoded on its own, re-encoded and decoded again; then the messages are fed, in
// order, to a client or a server handshake, which must refuse or go on without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "kit/channel/client_handshake.h"
#include "kit/channel/device_identity.h"
#include "kit/channel/handshake_message.h"
#include "kit/channel/server_handshake.h"

using namespace qm::channel;

namespace {

std::vector<std::span<const std::uint8_t>> split(std::span<const std::uint8_t> in) {
    std::vector<std::span<const std::uint8_t>> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= in.size() && parts.size() < 3; ++i) {
        if (i == in.size() || in[i] == 0xFF) {
            parts.push_back(in.subspan(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

const DeviceIdentity& identity() {
    static const DeviceIdentity id = [] {
        std::vector<std::uint8_t> raw(32, 7);
        return *DeviceIdentity::fromRawPrivateKey(raw, "Fuzz Host");
    }();
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::vector<HandshakeMessage> messages;
    for (auto part : split({data + 1, size - 1})) {
        auto decoded = HandshakeMessage::decode(part);
        if (!decoded) break;
        auto again = HandshakeMessage::decode(decoded->encode());
        if (!again || !(*again == *decoded)) std::abort();
        messages.push_back(std::move(*decoded));
    }
    if (messages.empty()) return 0;

    if (mode & 1) {
        ServerHandshake server(identity());
        auto hello = server.receive(messages[0]);
        if (!hello || messages.size() < 2) return 0;
        auto done = server.complete(messages[1]);
        if (done) std::abort();  // a reveal cannot carry a valid signature over a fresh nonce
    } else {
        DeviceIdentity me = identity();
        me.invitePairing = mode & 2;
        me.healthProbe = mode & 4;
        ClientHandshake client(std::move(me));
        if (!client.start()) return 0;
        auto reveal = client.receive(messages[0]);
        if (!reveal || messages.size() < 2) return 0;
        (void)client.finish(messages[1]);
    }
    return 0;
}
