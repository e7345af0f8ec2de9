// "quillmered join": reads and checks a computer invite, redeems it with the Mac that made it
// and writes that Mac into "peers.json". Runs on the calling thread, with the redemption on a
// single-threaded io_context of its own; takes the configuration lock only while it edits.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace quillmered::join {

struct Folder {
    std::string path;
    bool named = false;  // given with "--dir"
};

// Result lines go to `out`, the prompt and progress lines to `err`; the invite comes from
// `invite` unless that is absent or "-", then from `in`. Nothing on success, else the text.
std::optional<std::string> run(const Folder& folder, const std::optional<std::string>& invite,
                               const std::optional<std::string>& name, std::ostream& out, std::ostream& err,
                               std::istream& in, bool in_is_terminal);

}  // namespace quillmered::join
