// quillmered's command-line tool: "status" and "peers" report on the service folder, "role",
// "allow", "relay" and "remove" edit its "peers.json" under the configuration lock. Each call
// is one short process on the main thread; reports go to `out`, a failure comes back as text.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon_config/daemon_config.h"
#include "daemon/status/status.h"

namespace quillmered::cli {

using quillmere_net::daemon::DaemonConfig;
using quillmere_net::daemon::PeerEntry;
using quillmere_net::daemon::Status;

// Nothing on success, else the text the entry prints after "quillmered <command>: ".
using Error = std::optional<std::string>;

// The service folder, and whether it is one of the person's own, named with "--dir" (the
// edits change only such a folder; the service's own is Quillmere Host's).
struct Folder {
    std::string path;
    bool named = false;
};

// Whether the folder that "--dir" names (none: the default) is the service's own folder, whose
// configuration Quillmere Host keeps: no "--dir", or one that leads to that folder.
bool host_keeps(const std::optional<std::string>& dir);

// Where Quillmere Host's settings window changes what a refused edit would have, as the window
// names it.
enum class Place { role, relay, devices };
std::string host_place(Place place);
// The refusal of an edit on a folder the host keeps.
std::string host_keeps_text(Place place);

// What the caller's access to the service's folder comes to, for a refused read of it.
struct Access {
    bool root = false;
    bool group_exists = false;    // the group "quillmere" is on this computer
    bool in_group = false;        // this process holds it
    bool listed_in_group = false;  // the group lists the user (who may not have logged in again since)
};
Access caller_access();
// What a person is told after "can't read <file>: <reason>" when the read failed with `error`:
// nothing unless it was refused and the group would let them in.
std::string denied_hint(int error, const Access& access);

// The join command (daemon/join, which edits the configuration through this tool): the folder,
// the invite named on the command line (none: read it from standard input) and "--name".
using JoinCommand = std::function<Error(const Folder& folder, const std::optional<std::string>& invite,
                                        const std::optional<std::string>& name, std::ostream& out)>;

// `words` are the arguments from the command word on; "join" goes to `join` (without one it
// is an unknown command).
Error run(const std::vector<std::string>& words, std::ostream& out, const JoinCommand& join = {});
std::string usage();
// Every form of the program, for "quillmered --help" and "quillmered install --help".
std::string program_usage();

struct ConfigRead {
    std::optional<DaemonConfig> config;
    std::string error;
};
// "peers.json" of the folder; a missing file reads as the default configuration.
ConfigRead read_config(const std::string& folder);
// "status.json" of the folder; nothing when missing or unreadable.
std::optional<Status> read_status(const std::string& folder);

struct Found {
    std::optional<PeerEntry> peer;
    std::string error;
};
// The one configured peer a person means by a name, host name, overlay address or key prefix.
Found find(const std::vector<PeerEntry>& peers, std::string_view query);

// The reports.
Error status(const std::string& folder, std::ostream& out);
Error peers(const std::string& folder, std::ostream& out);

// The locked read-change-write of "peers.json".
using Change = std::function<Error(DaemonConfig&)>;
Error update_config(const std::string& folder, const Change& change);

// The edits; each refuses a folder not named with "--dir". `role` without a word reports it.
Error role(const Folder& folder, const std::optional<std::string>& word, std::ostream& out);
Error remove(const Folder& folder, const std::string& device, std::ostream& out);
Error allow(const Folder& folder, const std::string& device, const std::vector<std::string>& rules, std::ostream& out);
Error relay_device(const Folder& folder, const std::string& device, const std::string& word, std::ostream& out);
Error answer(const Folder& folder, const std::optional<std::string>& word, std::ostream& out);

// A device name fit for a terminal: control characters shown as \xNN.
std::string shown(std::string_view text);
// "YYYY-MM-DD hh:mm:ssZ" of Unix seconds.
std::string utc_text(std::uint64_t seconds);

// Seconds since 1970 on the wall clock (0 before it).
std::uint64_t wall_seconds();

// What bash completion offers: `words` are the command line's words after the program, up to
// and including the one being completed (possibly empty). Only what works on the folder the
// line names: on a folder the host keeps, no edit's words.
std::vector<std::string> complete(const std::vector<std::string>& words);

}  // namespace quillmered::cli
