// The hosts-file names: one "<name>.quillmere" line per paired device in a marked block of the
// hosts file, brought in line on each housekeeping tick and taken out at stop. A file another
// program changed in the last two seconds is left for the next tick. Service loop's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon_config/daemon_config.h"
#include "daemon/hosts/hosts.h"

namespace quillmered::names {

// The hosts text with its names block made from `entries` (taken out when there are none): our
// lines inside the old block go, anything else stays in place, and the block keeps the old
// block's place and the file's line ending. The same rewrite as quillmere_net::hosts::rewrite.
std::string rewrite(std::string_view text, const quillmere_net::hosts::Table& entries);

class Names {
public:
    explicit Names(std::string path) : path_(std::move(path)) {}
    void sync(const std::vector<quillmere_net::daemon::PeerEntry>& peers);
    // `final`: the call at stop, which waits for a busy file instead of leaving it.
    void apply(const quillmere_net::hosts::Table& entries, bool final);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::optional<std::string> last_failure_;
};

}  // namespace quillmered::names
