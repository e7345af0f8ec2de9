// "quillmered join": reads and checks a computer invite, redeems it with the computer that made
// it and writes that computer into "peers.json". Runs on the calling thread, with the redemption on a
// single-threaded io_context of its own; takes the configuration lock only while it edits.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace quillmered::join {

// Why join and the edits leave the service's own folder alone: Quillmere Host writes its
// "peers.json" from what it keeps, so a change made beside it would not last.
inline constexpr std::string_view host_owns_service_folder =
    "Quillmere Host keeps the network service's configuration: use its Add Computer window and device list "
    "(this command changes only a service folder named with --dir)";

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
