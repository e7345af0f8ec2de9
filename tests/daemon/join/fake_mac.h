// A Mac that makes a computer invite and answers it, built from the host library's server
// handshake and record session: on a loopback TCP port of its own (the direct way) or as the
// "host" of an invite room at a relay. One redemption per run, on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/channel/device_identity.h"

namespace quillmered::test {

struct FakeMac {
    enum class Answer { approve, close_after_records, reject, silent };

    explicit FakeMac(Answer answer = Answer::approve);
    ~FakeMac();

    // Listens on 127.0.0.1 and serves the first connection.
    void listen();
    std::uint16_t port() const { return port_; }

    // The invite text for this Mac; `host` other than the Mac's own key makes a stranger's invite.
    std::string invite(double seconds_left = 300, bool relay = false, std::optional<std::string> address = "127.0.0.1",
                       std::optional<std::vector<std::uint8_t>> host = std::nullopt) const;

    // Moves the frames of one connection: sends bytes, and receives with a limit (nothing at the end).
    struct Wire {
        std::function<bool(const std::vector<std::uint8_t>&)> send;
        std::function<std::optional<std::vector<std::uint8_t>>()> receive;
    };
    // Serves one redemption over `wire` (the relay test calls it with its WebSocket link).
    void serve(const Wire& wire);

    qm::channel::DeviceIdentity identity = qm::channel::DeviceIdentity::generate("Mac");
    std::vector<std::uint8_t> secret;
    std::array<std::uint8_t, 32> network_key{};  // the Mac's X25519 public key
    Answer answer;

    // What the Mac saw.
    std::atomic<int> accepted{0};
    std::vector<std::uint8_t> first_frame;
    std::string code;
    std::vector<std::string> records;  // the opened control records, kind byte stripped
    std::string error;                 // the first thing that went wrong on the Mac's side

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace quillmered::test
