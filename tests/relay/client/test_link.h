// Test-side tools for the relay: a server on its own thread, and a WebSocket link whose
// operations wait (with a limit) on an io_context the test owns. Used from the test's thread.
// The WebSocket and TLS machinery stays in test_link.cpp: this header is included by many
// test files, most of which only start a relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "relay/server/server.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace qm::test {

// The request that asks the relay for a desktop link of `room` as `role`, for a test that speaks
// WebSocket over a bare socket (its key is the protocol's sample nonce).
inline std::string desktop_relay_upgrade(const std::string& room, const std::string& role = "host") {
    return "GET /v1/desktop-relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
           room + "\r\nX-Quillmere-Role: " + role + "\r\n\r\n";
}

// A relay server on a free loopback port, served by a thread of its own.
class RunningRelay {
public:
    explicit RunningRelay(relay::ServerSettings settings);
    ~RunningRelay();
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return server_.port(); }
    relay::ServerStats stats() const { return server_.stats(); }

private:
    relay::Server server_;
    std::string error_;
    std::thread thread_;
};

relay::ServerSettings loopback_settings();

// The close frame a peer sent: its code (a WebSocket close code) and reason text.
struct LinkCloseReason {
    std::uint16_t code = 0;
    std::string reason;
};

struct LinkMessage {
    boost::system::error_code error;
    bool text = false;
    std::string data;
};

class TestLink {
public:
    // `tls`: the context that verifies the server; none for plain WebSocket.
    explicit TestLink(boost::asio::io_context& io, boost::asio::ssl::context* tls = nullptr);
    ~TestLink();

    // Before open(): a small receive buffer makes a reader that never reads stall the relay
    // sooner; a source address other than 127.0.0.1 makes the link come from another client.
    void set_receive_buffer(int bytes);
    void set_source(std::string address);

    // Connects and upgrades; an empty role or room leaves that header out.
    boost::system::error_code open(std::uint16_t port, std::string_view room, std::string_view role,
                                   std::string_view path = "/v1/desktop-relay",
                                   std::string_view host = "127.0.0.1");
    LinkMessage read(std::chrono::milliseconds limit = std::chrono::seconds(5));
    boost::system::error_code send(std::string_view data, bool text = false);
    // One frame of a message: the first frame sets text or binary, `fin` ends the message.
    boost::system::error_code send_piece(std::string_view data, bool fin, bool text = false);
    boost::system::error_code ping();
    // Starts a close handshake and waits for it.
    boost::system::error_code close();
    // Ends the connection at once, without a close frame.
    void drop();
    // Bytes written to the connection that its kernel has not sent yet.
    int unsent() const;
    // Those and the bytes it sent that the other side has not acknowledged yet.
    int unacknowledged() const;
    // The close frame the server sent, once a read has failed with `closed`.
    LinkCloseReason reason() const;
    // How many pongs have arrived.
    int pongs() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One upgrade request sent over a plain connection from `source` with the given extra header
// lines ("Name: value\r\n" each): the answer's status (0 if none came), and the connection,
// which stays open as long as the value lives.
struct UpgradeAttempt {
    unsigned status = 0;
    std::shared_ptr<void> connection;
};
UpgradeAttempt attempt_upgrade(std::uint16_t port, std::string_view room, std::string_view role,
                               const std::string& extra_headers = "", const std::string& source = "127.0.0.1");
// The same, closing the connection at once.
unsigned upgrade_status(std::uint16_t port, std::string_view room, std::string_view role,
                        const std::string& extra_headers = "", const std::string& source = "127.0.0.1");

// One HTTP request to the relay; the connection closes after the answer. Status 0 when no
// answer came.
struct HttpAnswer {
    unsigned status = 0;
    std::string body;
};
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
// Where a request goes: a port on `host`, from `source` (a loopback address), over TLS verified
// with `tls` (and the host's name) when one is given.
struct RelayAddress {
    std::uint16_t port = 0;
    std::string host = "127.0.0.1";
    boost::asio::ssl::context* tls = nullptr;
    std::string source;
};
HttpAnswer http_request(const RelayAddress& to, std::string_view method, std::string_view target,
                        const HttpHeaders& headers = {}, std::string_view body = {});
// A plain request from `source` to the relay on the loopback port.
HttpAnswer http_request(std::uint16_t port, std::string_view method, std::string_view target,
                        const HttpHeaders& headers = {}, std::string_view body = {},
                        const std::string& source = "127.0.0.1");

}  // namespace qm::test
