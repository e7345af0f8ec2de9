// The daemon's key file: the node's X25519 private key as 64 lower-case hex digits in a private
// (0600, owned by us, not a link) file, read at every start and created once.
// Runs on the calling thread; two processes creating it at once end with the same key.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "core/keys/node_key.h"

namespace quillmere_net::keys {

struct FileError {
    std::error_code code;
    std::string message;
};

// An open file descriptor, closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

struct OpenResult {
    std::optional<Fd> fd;
    FileError error;
};

// Opens read-only without following a link and without blocking; refuses anything but a
// regular file owned by the effective user with mode exactly 0600 ("unsafe key owner or
// permissions"). Errors of the open itself come back unchanged.
OpenResult open_private(const std::string& path);

struct KeyResult {
    std::optional<NodeKey> key;
    FileError error;
};

// Reads the key file, or creates it when there is none (temporary "<path>.new-<public hex>",
// flushed, hard-linked into place). Errors: "unsafe key owner or permissions",
// "invalid network key length" (67 bytes or more), "invalid network key", or the system's.
KeyResult load_or_create_key(const std::string& path);

}  // namespace quillmere_net::keys
