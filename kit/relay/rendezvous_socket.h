// One WebSocket connection over TLS to a room of the relay service, presenting a bearer room
// name and optionally a role. Each socket runs its connection on a thread of its own; every
// completion runs there. Methods may be called from any thread. The bearer is never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qm::relay {

// Errors of the socket's own; everything else is the network or TLS layer's error unchanged.
enum class RendezvousErrc {
    closed = 1,  // cancelled, or the room did not say what was expected
    timedOut,    // the room was not ready in time
    badAddress,  // the relay base address is not an https address with a host
};
const std::error_category& rendezvous_category();
std::error_code make_error_code(RendezvousErrc code);

struct RendezvousOptions {
    // The relay service's https base address; "v1/<path>" is appended and the scheme becomes wss.
    std::string baseAddress;
    // A PEM file of certificate authorities trusted in addition to the system's (for a relay
    // with a certificate of its own). Peer verification and the host-name check always apply.
    std::string extraCaFile;

    // The base address from InviteRendezvous::defaultRelay, and the extra CA file from the
    // environment variable QUILLMERE_RELAY_CA_FILE when it is set.
    static RendezvousOptions fromSettings();
};

// Where a relay route lives: "https://host[:port][/]" of the base address plus "/v1/<path>".
struct RelayEndpoint {
    std::string host;  // without brackets
    std::string port;
    std::string target;
    bool hostIsAddress = false;
    bool ok = false;  // false when the base is not an https address with a host
    // The Host header's value: the host (IPv6 in brackets), with the port unless 443.
    std::string hostHeader() const;
};
RelayEndpoint relayEndpoint(const std::string& base, std::string_view path);

// The bearer text of a 32-byte relay capability: unpadded URL-safe Base64, 43 characters.
std::string bearerText(std::span<const std::uint8_t, 32> capability);

class RendezvousSocket {
public:
    // One byte more than the largest channel frame.
    static constexpr std::size_t maxMessage = 8'388'613;
    static constexpr std::chrono::seconds readyWait{12};

    struct Message {
        std::vector<std::uint8_t> bytes;
        bool binary = false;
        std::error_code error;  // set when nothing could be received
    };

    RendezvousSocket(std::string_view path, std::string bearer, std::optional<std::string> role, bool ipv4Only,
                     RendezvousOptions options = RendezvousOptions::fromSettings());
    // Closes the connection.
    ~RendezvousSocket();
    RendezvousSocket(const RendezvousSocket&) = delete;
    RendezvousSocket& operator=(const RendezvousSocket&) = delete;

    // The wss URL the socket connects to (it holds no secret).
    const std::string& url() const;

    // Connects (TCP, TLS with verification, WebSocket upgrade); completes once, with no error
    // when ready, the layer's error on failure, or closed when cancelled first.
    void connect(std::function<void(std::error_code)> done);
    // Receives the next message; succeeds only if it is a text message equal to `text`.
    // Anything else cancels the connection and fails (the receive error, else closed).
    void expect(std::string text, std::function<void(std::error_code)> done);
    // Sends `bytes` as one binary message, after earlier sends.
    void send(std::vector<std::uint8_t> bytes, std::function<void(std::error_code)> done);
    // Receives the next message. One receive at a time.
    void receive(std::function<void(Message)> done);
    // Closes the connection at once; pending operations end with an error.
    void cancel();
    // True once the connection failed or was cancelled.
    bool isClosed() const;
    // What the connection's kernel holds of completed sends: not sent yet, and not acknowledged
    // by the relay yet (sent or not); TLS and WebSocket framing included. 0 before the connection
    // is made and after it closed. Any thread.
    std::size_t unsentBelow() const;
    std::size_t unacknowledgedBelow() const;

    // Blocking (never on the socket's own thread): connect, then expect "ready", within `wait`.
    // When the wait passes first the connection is cancelled and the result is timedOut.
    std::error_code openRoom(std::chrono::milliseconds wait = readyWait);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::relay

template <>
struct std::is_error_code_enum<qm::relay::RendezvousErrc> : std::true_type {};
