// The names block of the system hosts file: every peer gets "<label>.quillmere" for its overlay
// IPv4 address. The text functions are pure (any thread); `write_file` and `update_file` are
// the thin file side, used by the daemon's service loop.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillmere_net::hosts {

inline constexpr std::string_view begin_marker =
    "# Quillmere names: begin (written by the Quillmere network service; lines up to the end marker are replaced)";
inline constexpr std::string_view end_marker = "# Quillmere names: end";

// What the table needs of a configured peer.
struct Peer {
    std::string name;        // the device name
    std::string public_key;  // 64 hexadecimal characters
};

struct Entry {
    std::string host;               // label + ".quillmere"
    std::array<std::uint8_t, 4> ip;
    friend bool operator==(const Entry&, const Entry&) = default;
};
using Table = std::vector<Entry>;

// A DNS label (a-z, 0-9, "-", at most 63 characters) made of a device name.
std::string dns_label(std::string_view name);
// The names table of the peers, in peer order; peers with unreadable keys get no entry.
Table table(const std::vector<Peer>& peers);
// The hosts-file text with its names block replaced by the table's (removed when it is empty).
std::string rewrite(std::string_view text, const Table& table);

// Replaces the file's content so that a crash leaves either the old or the new text: a new file
// beside it renamed over it, or, where the file can't be replaced (a bind mount), one write of
// the whole text followed by truncation and a flush. Keeps the file's mode and owner.
std::error_code write_file(const std::string& path, std::string_view text);
// Reads the file, rewrites its block with the table and writes it back when it changed.
std::error_code update_file(const std::string& path, const Table& table);

}  // namespace quillmere_net::hosts
