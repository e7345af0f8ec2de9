// The names block of the system hosts file: every peer gets "<label>.quillmere" for its overlay
// IPv4 address. The text functions are pure (any thread); `write_file` and `update_file` are
// the thin file side, used by the daemon's service loop.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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

// What a look at the file saw; a writer that changes the file in between changes one of these.
struct FileState {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;  // modification time, nanoseconds since the epoch
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t mode = 0;  // permission bits
    // Same file, same size, same time: nobody wrote it in between.
    bool same_as(const FileState& o) const {
        return exists == o.exists && (!exists || (device == o.device && inode == o.inode && size == o.size &&
                                                  modified_ns == o.modified_ns));
    }
};
// Looks at the file (links followed). A missing file is no error: `exists` is false.
std::error_code look(const std::string& path, FileState& state);

struct WriteOptions {
    // The temporary file is the path followed by this (replaced if it is there); empty: a unique name.
    std::string temp_suffix;
    // When set, the file is left alone (Write::raced) if it no longer matches this look.
    const FileState* unchanged_since = nullptr;
    // Told the resolved path just before the file is written in place because it can't be replaced.
    std::function<void(const std::string& path)> writing_in_place;
};
enum class Write { done, raced, failed };

// Replaces the file's content so that a crash leaves either the old or the new text: a new file
// beside it (mode 0644, or the old file's mode and owner) flushed and renamed over it. A linked
// file is replaced where it really lives. Where the file can't be replaced (a mount of its own:
// EBUSY or EXDEV), or where its folder takes no new file but the file itself may be written (a
// read-only folder: EROFS, EACCES or EPERM), it gets one write of the whole text followed by
// truncation and a flush.
Write write_file(const std::string& path, std::string_view text, const WriteOptions& options, std::error_code& error);
std::error_code write_file(const std::string& path, std::string_view text);
// Reads the file, rewrites its block with the table and writes it back when it changed.
std::error_code update_file(const std::string& path, const Table& table);

}  // namespace quillmere_net::hosts
