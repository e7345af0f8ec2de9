// The relay server's settings and the command line that sets them. Values only; no I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qm::relay {

// A quarter of the machine's memory (64 MiB when it cannot be read).
std::size_t default_memory_budget();
// For an SQLite file: a quarter of its disk, and no more than half of what the disk has free
// besides the file itself (1 GiB when the disk cannot be read); for PostgreSQL 16 GiB.
std::uint64_t default_board_bytes(const std::string& database);
// Links whose idle cost (about 80 KiB with TLS) fits twice the budget, at most 200,000.
std::size_t default_max_links(std::size_t memory_budget);

// The most a link's socket keeps unsent in the kernel: past it, its queue holds what waits.
inline constexpr std::size_t unsent_limit = 64 * 1024;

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
    // holds back its sender instead of filling the server's memory, and the sender's own
    // socket fills soon, where it sees the link is slow. What a phone's link carries in well
    // under a round trip; the queue refills from the partner's socket at once.
    std::size_t queue_limit = 64 * 1024;
    // All bytes waiting for links, and all read buffers of links (messages on their way in),
    // together. From three quarters of it on, a sender is held back as soon as its partner has a
    // little waiting, and new upgrades are answered 503; past all of it, a link in the middle of
    // a message that does not fit is closed.
    std::size_t memory_budget = default_memory_budget();
    // A link whose oldest waiting message has not been written for this long is closed.
    std::chrono::milliseconds write_stall = std::chrono::seconds(30);
    // A link in a room without a partner is closed after this long, pings or not.
    std::chrono::milliseconds partner_wait = std::chrono::seconds(120);
    // A link that sends nothing (not even a pong to our pings) for this long is dropped;
    // the server pings every half of it, so live links always hear something.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    // Limit for TLS, the upgrade request and the WebSocket handshake.
    std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
    // Links held at once; further upgrades are answered 503.
    std::size_t max_links = default_max_links(default_memory_budget());
    // Per client address (IPv6: per /64): links held at once, and upgrades a second (with a
    // burst of as many); beyond either, upgrades are answered 429.
    std::size_t links_per_address = 2000;
    std::size_t upgrades_per_second = 200;
    // Knock capabilities whose routes are held at once (each for ten minutes after its last
    // knock); knocks under further capabilities are answered 503. One client address (IPv6:
    // one /64) may start at most `knocks_per_address` of them (429 beyond).
    std::size_t max_knocks = 100'000;
    std::size_t knocks_per_address = 100;
    // The note board's database: an SQLite file, or a postgresql:// URL shared by many relays.
    // Empty: no note board (its routes answer 503). The program makes it "notes.sqlite" in the
    // state folder unless --notes-db names another.
    std::string notes_db;
    // The state folder (--state-dir, else $STATE_DIRECTORY); empty: none.
    std::string state_dir;
    // Per zone: live notes and their bytes (507 beyond); notes not written for this long expire.
    std::size_t zone_notes = 512;
    std::size_t zone_bytes = 4u << 20;
    std::chrono::seconds note_lifetime = std::chrono::hours(24 * 30);
    // The zones one client address (IPv6: one /64) may make and the bytes of notes they may
    // hold together, and four times as much for one IPv6 /48 (507 beyond).
    std::size_t board_zones_per_address = 1000;
    std::uint64_t board_bytes_per_address = 64u << 20;
    // The bytes of notes on the whole board (507 for whoever would write more, while
    // challenges and reads go on); 0: default_board_bytes() of the database.
    std::uint64_t board_bytes = 0;
    // Note board requests (challenges, requests, watches) one client address may make a second,
    // with a burst of as many (429 beyond).
    std::size_t board_requests_per_second = 20;
    // Load balancers in front of the relay: for connections from these addresses the client's
    // address is the last one in X-Forwarded-For, and the limits above apply to it.
    std::vector<std::string> trusted_proxies;
    // I/O threads; each room lives on one of them. 0: one per core.
    unsigned threads = 0;
    // How long a stop waits for queued messages to leave after "Going away" was sent.
    std::chrono::milliseconds drain_limit = std::chrono::seconds(5);
    // Where operator log lines go (any thread, one call per line; never a room name). Unset:
    // nothing is logged. `log_interval` is the period of the counters' summary line.
    std::function<void(const std::string&)> log;
    std::chrono::milliseconds log_interval = std::chrono::seconds(60);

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

// Reads the options of `usage_text`. --memory-budget without --max-links also sets the
// links' default from the new budget.
CommandLine parse_command_line(const std::vector<std::string>& args);

extern const char* const usage_text;

}  // namespace qm::relay
