// The daemon's key file: the node's X25519 private key as 64 lower-case hex digits in a private
// (0600, owned by us, not a link) file, read at every start and created once.
// Runs on the calling thread; two processes creating it at once end with the same key.
#pragma once

#include <optional>
#include <string>

#include "core/keys/node_key.h"
#include "platform/files/files.h"

namespace quillmere_net::keys {

struct KeyResult {
    std::optional<NodeKey> key;
    qm::files::Error error;
};

// Reads the key file, or creates it when there is none (temporary "<path>.new-<public hex>",
// flushed, hard-linked into place). Errors: "unsafe key owner or permissions",
// "invalid network key length" (67 bytes or more), "invalid network key", or the system's.
KeyResult load_or_create_key(const std::string& path);

}  // namespace quillmere_net::keys
