// The relay server's settings and the command line that sets them. Values only; no I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::relay {

struct ServerSettings {
    // Numeric IPv4 or IPv6 address to listen on.
    std::string listen_address = "127.0.0.1";
    std::uint16_t port = 8443;  // 0: any free port (tests)
    // PEM files; both set means TLS. Without them the server only binds a loopback address.
    std::string certificate_file;
    std::string key_file;
    // The one WebSocket path links open; others are answered 404.
    std::string path = "/v1/desktop-relay";
    // Largest message a link may send; the biggest one a desktop peer accepts (a largest
    // channel frame plus one byte). Anything larger ends the link.
    std::size_t max_message = 8'388'613;
    // Bytes waiting for one link before its partner stops being read, so a slow reader
    // holds back its sender instead of filling the server's memory.
    std::size_t queue_limit = 16u << 20;
    // A link that sends nothing (not even a pong to our pings) for this long is dropped;
    // the server pings every half of it, so live links always hear something.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    // Limit for TLS, the upgrade request and the WebSocket handshake.
    std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
    // Links held at once; further connections are refused.
    std::size_t max_links = 200'000;

    bool tls() const { return !certificate_file.empty(); }
};

// Empty when the settings can be served; otherwise why not.
std::string validate(const ServerSettings& settings);

bool is_loopback_address(const std::string& address);

struct CommandLine {
    ServerSettings settings;
    bool show_help = false;
    std::string error;  // set when the arguments are wrong
};

// Reads "--listen ADDR --port N --cert FILE --key FILE --path P --max-message BYTES
// --queue-limit BYTES --idle-timeout SECONDS --handshake-timeout SECONDS --max-links N --help".
CommandLine parse_command_line(const std::vector<std::string>& args);

extern const char* const usage_text;

}  // namespace qm::relay
