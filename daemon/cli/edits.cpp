// The configuration edits: each one takes the lock on "peers.json.lock", reads the file, changes
// it in memory and replaces it by one rename of a fully written, read-back text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/daemon_config/daemon_config.h"
#include "core/keys/key_text.h"
#include "core/node/access.h"
#include "daemon/cli/cli.h"
#include "daemon/join/command.h"
#include "platform/files/files.h"
#include "platform/files/service_paths.h"

namespace quillmered::cli {
namespace qd = quillmere_net::daemon;
using quillmere_net::service::Answer;

namespace {

constexpr const char* permission_hint = " (run it as root)";

const char* relay_explanation =
    "The relay is a service Quillmere runs: your devices find each other through it when they are on different "
    "networks, and a connection goes through it when no direct one works. What passes is sealed, so it can't read "
    "it. It does see your devices' internet addresses and when they connect.";

std::string peers_path(const std::string& folder) { return folder + "/" + std::string(qm::paths::peers_file); }

bool permission_error(int err) { return err == EACCES || err == EPERM || err == EROFS; }

std::string lower_trim(std::string_view text) {
    // isspace and tolower are undefined for negative values other than EOF, and a plain char above
    // 0x7F may be negative, so each byte goes through unsigned char first.
    auto ws = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && ws(text.front())) text.remove_prefix(1);
    while (!text.empty() && ws(text.back())) text.remove_suffix(1);
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The answer "status.json" reports from the running service.
std::optional<Answer> reported_answer(const std::string& folder) {
    auto st = read_status(folder);
    return st ? st->service : std::nullopt;
}

// Runs under the lock that update_config holds. A failure at any step comes before the file is
// replaced, so the old one stays whole; success returns nothing.
Error write_config(const std::string& folder, const DaemonConfig& config) {
    const std::string path = peers_path(folder);
    std::string text = qd::write(config);
    auto back = qd::parse(text);
    // The text is parsed back before anything touches the disk: a configuration that the parser
    // would refuse on the next read ends here with the parser's error.
    if (!back.ok()) return back.error;
    text += "\n";
    // The temporary file sits in the same folder because rename replaces a file in one step only
    // within one file system. The process id keeps its name apart from that of another running
    // process.
    const std::string temp = path + "." + std::to_string(::getpid());
    auto failed = [&](const qm::files::Error& e) -> Error {
        ::unlink(temp.c_str());
        std::string msg = "can't write " + path + ": " + e.code.message();
        if (permission_error(e.code.value())) msg += permission_hint;
        return msg;
    };
    // The service group reads it (the file names devices, keys and addresses), nobody else; a
    // file that holds the node's private key stays private. The folder gives it its group.
    mode_t mode = 0640;
    struct stat sb {};
    // The private key decides first. Otherwise an existing regular file keeps its mode as far as
    // owner and group may read and write: 0644 becomes 0640, 0600 stays 0600. lstat doesn't follow
    // a symbolic link, so a link at this path doesn't count as a regular file and the 0640 default
    // stands.
    if (config.private_key) mode = 0600;
    else if (::lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) mode = sb.st_mode & 0660;
    if (auto e = qm::files::write_exclusive(temp, text, mode, true)) return failed(*e);
    // The error is built as the argument, before the lambda runs unlink, which could overwrite
    // errno.
    if (::rename(temp.c_str(), path.c_str()) != 0) return failed(qm::files::errno_error(""));
    return std::nullopt;
}

// The first configured peer with the key of `found`.
PeerEntry* entry_for(DaemonConfig& config, const PeerEntry& found) {
    // Maps a search result to the entry that can be changed in place. Callers dereference the
    // pointer unchecked, relying on what they pass having been found in the same list; it holds
    // only until entries are added or erased.
    for (auto& p : config.peers)
        if (p.public_key == found.public_key) return &p;
    return nullptr;
}

}  // namespace

// The lock object lives until the return, so reading, changing and replacing happen as one unit
// and two edits at once can't lose each other's change. The change works on a fresh read made
// under the lock, not on anything its caller read before.
Error update_config(const std::string& folder, const Change& change) {
    const std::string path = peers_path(folder);
    auto lock = qm::files::Lock::acquire(folder + "/" + std::string(qm::paths::peers_lock_file));
    if (!lock.ok()) {
        std::string msg = "can't change " + path + ": " + lock.error.text;
        if (permission_error(lock.error.code.value())) msg += permission_hint;
        return msg;
    }
    auto cfg = read_config(folder);
    if (!cfg.config) return cfg.error;
    // An error from the change leaves before the write, so whatever it altered in memory by then
    // is dropped and the file stays as it was.
    if (auto e = change(*cfg.config)) return e;
    return write_config(folder, *cfg.config);
}

Error role(const Folder& folder, const std::optional<std::string>& chosen, std::ostream& out) {
    if (!chosen) {
        auto cfg = read_config(folder.path);
        if (!cfg.config) return cfg.error;
        const std::string& now = cfg.config->role;
        out << "Role: " << shown(now)
            << (now == "auto"       ? " (decide by itself)"
                : now == "overseer" ? " (always help others connect)"
                : now == "never"    ? " (never help others connect)"
                                    : "")
            << ".\n";
        if (folder.named)
            out << "Change it: quillmered role auto | overseer | never.\n";
        else
            out << "Change it in " << host_place(Place::role) << ".\n";
        return std::nullopt;
    }
    const std::string& word = *chosen;
    if (!folder.named) return host_keeps_text(Place::role);
    if (word != "auto" && word != "overseer" && word != "never")
        return std::string("the role is auto (decide by itself), overseer (always help others connect) or never");
    auto e = update_config(folder.path, [&](DaemonConfig& c) -> Error {
        c.role = word;
        // The lighthouse flag follows the role in both directions: overseer sets it, auto and
        // never clear it. Changing just the role would let the two contradict each other.
        c.lighthouse = word == "overseer";
        return std::nullopt;
    });
    if (e) return e;
    out << "Role: " << word << ".\n";
    return std::nullopt;
}

Error remove(const Folder& folder, const std::string& device, std::ostream& out) {
    if (!folder.named) return host_keeps_text(Place::devices);
    std::string name;
    auto e = update_config(folder.path, [&](DaemonConfig& c) -> Error {
        auto found = find(c.peers, device);
        if (!found.peer) return found.error;
        // Key and name are copied out before the erase, which moves or destroys entries. The erase
        // goes by key, so entries that repeat the same key leave together and none of them keeps
        // the device linked.
        const std::string key = found.peer->public_key;
        name = entry_for(c, *found.peer)->name;
        std::erase_if(c.peers, [&](const PeerEntry& p) { return p.public_key == key; });
        return std::nullopt;
    });
    if (e) return e;
    out << "Removed \u201c" << shown(name) << "\u201d. To link again, make a new invite on it.\n";
    return std::nullopt;
}

Error allow(const Folder& folder, const std::string& device, const std::vector<std::string>& words, std::ostream& out) {
    if (!folder.named) return host_keeps_text(Place::devices);
    std::vector<std::string> pieces;
    for (const auto& w : words) {
        std::size_t start = 0;
        // Splits at commas, so one word may carry several rules. "tcp:22, UDP:53" has 14 bytes:
        // the first pass ends at the comma at 6 and gives tcp:22, the second starts at 7 and gives
        // udp:53, then start becomes 15 and ends the loop. Empty pieces are dropped.
        while (start <= w.size()) {
            auto comma = w.find(',', start);
            if (comma == std::string::npos) comma = w.size();
            auto piece = lower_trim(std::string_view(w).substr(start, comma - start));
            if (!piece.empty()) pieces.push_back(piece);
            start = comma + 1;
        }
    }
    // An empty list stands for no restriction, so "all" is stored as no rules. It is special only
    // on its own; next to other pieces it goes through the rule parser like them.
    if (pieces.size() == 1 && pieces[0] == "all") {
        pieces.clear();
    } else {
        // The pieces are checked before the lock is taken, so one bad rule stops the command with
        // nothing changed.
        for (const auto& p : pieces)
            if (!quillmere_net::node::PortRule::parse(p))
                return "\u201c" + p + "\u201d isn't a rule: use tcp:22, udp:5353-5354 or any:8765, or all";
    }
    std::string name;
    auto e = update_config(folder.path, [&](DaemonConfig& c) -> Error {
        auto found = find(c.peers, device);
        if (!found.peer) return found.error;
        auto* entry = entry_for(c, *found.peer);
        entry->allow = pieces;
        name = entry->name;
        return std::nullopt;
    });
    if (e) return e;
    if (pieces.empty()) {
        out << "\u201c" << shown(name) << "\u201d may reach everything on this computer.\n";
    } else {
        std::string joined;
        for (const auto& p : pieces) joined += (joined.empty() ? "" : ", ") + p;
        out << "\u201c" << shown(name) << "\u201d may reach only " << joined << " on this computer.\n";
    }
    return std::nullopt;
}

Error relay_device(const Folder& folder, const std::string& device, const std::string& word, std::ostream& out) {
    if (!folder.named) return host_keeps_text(Place::devices);
    if (word != "on" && word != "off") return "\u201c" + word + "\u201d isn't on or off";
    const bool on = word == "on";
    // The running service may report an answer that the file doesn't hold, so the edit weighs both
    // and goes by the one that newest picks.
    const auto reported = reported_answer(folder.path);
    std::string name;
    auto e = update_config(folder.path, [&](DaemonConfig& c) -> Error {
        auto found = find(c.peers, device);
        if (!found.peer) return found.error;
        const std::string key = found.peer->public_key;
        auto in_force = quillmere_net::service::newest(c.service, reported);
        auto* entry = entry_for(c, *found.peer);
        name = entry->name;
        // Looks at each entry with this key, not just the first, so a repeated entry marked as own
        // still counts.
        const bool own = std::any_of(c.peers.begin(), c.peers.end(),
                                     [&](const PeerEntry& p) { return p.public_key == key && p.own; });
        // With no answer in force, the relay is switched device by device. When relay_allowed is
        // first turned on, leftover offsite marks are cleared before the chosen entry gets its
        // own, so no other device comes along; with it already set, the other marks stay.
        if (!in_force) {
            if (on) {
                if (!c.relay_allowed) {
                    c.relay_allowed = true;
                    for (auto& p : c.peers) p.offsite = false;
                }
                entry_for(c, *found.peer)->offsite = true;
            } else {
                entry->offsite = false;
            }
            return std::nullopt;
        }
        // An answer in force covers all devices: on is refused while it says no, and off is
        // refused for an own device, which uses the relay by that answer and not by its mark.
        if (on) {
            if (!in_force->allowed)
                return std::string(
                    "your answer is that your devices don't use Quillmere's relay; quillmered relay allow changes it, "
                    "for all your devices");
            entry->offsite = true;
            return std::nullopt;
        }
        if (own)
            return std::string(
                "that is one of your own devices: they meet at Quillmere's relay while you allow it. quillmered relay "
                "off takes this computer out");
        entry->offsite = false;
        return std::nullopt;
    });
    if (e) return e;
    const std::string n = shown(name);
    if (on)
        out << "This computer now stays connected to Quillmere's relay for \u201c" << n
            << "\u201d, and the two reach each other through it when no direct path works. The relay is a service "
               "Quillmere runs: it passes on sealed packets it can't read, and sees both devices' addresses and when "
               "they connect. \u201c"
            << n << "\u201d must allow the relay too.\n";
    else
        out << "This computer no longer uses Quillmere's relay for \u201c" << n << "\u201d.\n";
    return std::nullopt;
}

Error answer(const Folder& folder, const std::optional<std::string>& word, std::ostream& out) {
    if (!word) {
        auto cfg = read_config(folder.path);
        if (!cfg.config) return cfg.error;
        const auto reported = reported_answer(folder.path);
        const auto in_force = quillmere_net::service::newest(cfg.config->service, reported);
        if (in_force)
            out << (in_force->allowed ? "Your answer: your devices may use Quillmere's relay (given "
                                      : "Your answer: your devices don't use Quillmere's relay (given ")
                << utc_text(in_force->at) << ").\n";
        else
            out << "You haven't answered about Quillmere's relay on this computer or on a device it has heard from.\n";
        // The answer alone doesn't settle the use here. When the relay isn't used although the
        // answer in force allows it, the text puts that down to the local switch, which allow
        // clears again.
        if (qd::uses_service(*cfg.config, reported))
            out << "This computer uses it.\n";
        else if (in_force && in_force->allowed)
            out << "This computer doesn't: it was switched off here"
                << (folder.named ? " (quillmered relay allow turns it back on)" : "") << ".\n";
        else
            out << "This computer doesn't use it.\n";
        out << relay_explanation << "\n";
        if (folder.named)
            out << "Change it: quillmered relay allow | refuse (for all your devices) | off (this computer only).\n";
        else
            out << "Change it in " << host_place(Place::relay) << ".\n";
        return std::nullopt;
    }
    if (!folder.named) return host_keeps_text(Place::relay);
    const std::string& w = *word;
    if (w != "allow" && w != "refuse" && w != "off")
        return "\u201c" + w + "\u201d isn't allow, refuse or off (for one device: quillmered relay <device> on|off)";
    const auto reported = reported_answer(folder.path);
    const std::uint64_t now = wall_seconds();
    bool has_own = false;
    auto e = update_config(folder.path, [&](DaemonConfig& c) -> Error {
        auto in_force = quillmere_net::service::newest(c.service, reported);
        // off sets only this computer's switch and leaves the answer, and so the other devices,
        // alone.
        if (w == "off") {
            c.service_off_here = quillmere_net::service::off_here_at(now, in_force);
        } else {
            const bool allowed = w == "allow";
            // Repeating the answer in force writes no new one, so it keeps its original time:
            // allow after an earlier allow only clears the local switch. A first or differing
            // answer is made with the current time.
            if (!in_force || in_force->allowed != allowed) c.service = quillmere_net::service::given(allowed, now, in_force);
            c.service_off_here.reset();
        }
        has_own = std::any_of(c.peers.begin(), c.peers.end(), [](const PeerEntry& p) { return p.own; });
        return std::nullopt;
    });
    if (e) return e;
    const std::string tail =
        has_own ? "It tells your other devices your answer the next time it is connected to each."
                : "No other device of yours is known to this computer, so the answer stays here: link it again from "
                  "your other computer (Add Computer, then quillmered join) and they tell each other.";
    if (w == "refuse")
        out << "Your devices don't use Quillmere's relay. This computer no longer contacts it. " << tail << "\n";
    else if (w == "allow")
        out << "Your devices may use Quillmere's relay. " << relay_explanation
            << " This computer stays connected to it so your devices can reach it. " << tail
            << " Not this computer: quillmered relay off\n";
    else
        out << "This computer no longer uses Quillmere's relay. Your answer for your other devices is unchanged.\n";
    return std::nullopt;
}

}  // namespace quillmered::cli
