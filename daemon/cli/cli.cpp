// Parsing, the two reports, the readers and the device lookup.
#include "daemon/cli/cli.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "constants/settings_names.h"
#include "core/daemon_config/settings.h"
#include "daemon/hosts/hosts.h"
#include "core/ip/packet.h"
#include "core/keys/key_text.h"
#include "daemon/tunnel/tunnel.h"
#include "daemon/cli/health_line.h"
#include "platform/files/files.h"
#include "platform/files/service_paths.h"
#include "platform/crypto/digests.h"

namespace quillmered::cli {
namespace qd = quillmere_net::daemon;

namespace {

// A folder that already ends in a slash gives a doubled one, which POSIX lookup reads as a single
// slash, so callers can pass what the person typed.
std::string join_path(const std::string& folder, std::string_view name) {
    return folder + "/" + std::string(name);
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 0x7F are where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(std::string_view text) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && ws(text.front())) text.remove_prefix(1);
    while (!text.empty() && ws(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string dotted(const std::array<std::uint8_t, 4>& ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
}

// Characters counted as Unicode scalar values, so padding lines up with names like "Léa".
std::size_t chars(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 and
        // they are skipped. "Léa" is four bytes, 4C C3 A9 61; A9 is skipped and the count is 3.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Text at or over the width comes back unchanged, never cut, so an overlong entry pushes its own
// row to the right rather than losing characters.
std::string pad(std::string text, std::size_t width) {
    auto n = chars(text);
    if (n < width) text.append(width - n, ' ');
    return text;
}

std::vector<quillmere_net::hosts::Peer> host_peers(const std::vector<PeerEntry>& peers) {
    std::vector<quillmere_net::hosts::Peer> out;
    for (const auto& p : peers) out.push_back({p.name, p.public_key});
    return out;
}

// When `valid` is false the key did not decode and the three strings are empty. `host` can also be
// empty with a valid key, when the table has no entry for its address.
struct Addresses {
    bool valid = false;
    std::string host, ip4, ip6;
};

// Nothing here is stored in the configuration: both addresses are computed from the public key,
// and the host name is then looked up in the table by the IPv4 address. The first table entry with
// that address wins.
Addresses addresses_of(const std::string& public_key, const quillmere_net::hosts::Table& table) {
    Addresses a;
    auto key = quillmere_net::keys::unhex32(public_key);
    if (!key) return a;
    a.valid = true;
    auto ip = qd::overlay_ipv4(*key);
    a.ip4 = dotted(ip);
    auto v6 = quillmere_net::ip::overlay_ip6(*key);
    std::array<std::uint8_t, 16> bytes{};
    std::copy(v6.begin(), v6.end(), bytes.begin());
    a.ip6 = quillmere_net::tunnel::ipv6_text(bytes);
    for (const auto& e : table)
        if (e.ip == ip) {
            a.host = e.host;
            break;
        }
    return a;
}

// Left column is the command, right column its explanation. Both usage texts print these rows,
// each with its own column width; a left part as long as that width would run into the explanation
// without a space. The longest, for join, is 42 characters with its two-space indent.
const char* const usage_lines[][2] = {
    {"quillmered join --dir <dir> [--name <n>]", "join another computer's network: paste the invite from its Add Computer window"},
    {"quillmered status", "this computer and its paired devices"},
    {"quillmered peers", "the paired devices"},
    {"quillmered role [auto|overseer|never]", "whether this computer helps others connect"},
    {"quillmered allow <device> all|<rule>\u2026", "what a device may reach here, e.g. tcp:22 udp:5353-5354"},
    {"quillmered relay [allow|refuse|off]",
     "whether your devices may use Quillmere's relay; off: not this computer"},
    {"quillmered relay <device> on|off", "also wait at the relay for a device that isn't your own"},
    {"quillmered remove <device>", "unpair a device"},
};

// Why the edits want --dir: Quillmere Host writes the service's own "peers.json" from what it
// keeps, so an edit beside it would not last.
const char* const edits_note =
    "join, role, allow, remove and relay with a word change only a folder named with --dir:\n"
    "the service's own configuration is Quillmere Host's (its Add Computer window and device list).";

}  // namespace

std::string shown(std::string_view text) {
    std::string out;
    // The loop variable must be unsigned: as a signed char, each byte of "é" would be negative,
    // pass the `< 0x20` test and be escaped. As it is, bytes from 0x80 up go through unchanged,
    // while an escape byte, 0x1B, is replaced by visible text.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            qm::crypto::append_hex_lower(out, c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::uint64_t wall_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into an enormous
    // unsigned number; it is clamped to 0 first.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string utc_text(std::uint64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions: 0 seconds gives
    // "1970-01-01 00:00:00Z". That is 20 characters, well within the buffer.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Used in two ways by `run`: printed to the output for --help, and returned as the error text when
// the command or its number of words fits no form. It ends without a newline, so whoever prints it
// adds one.
std::string usage() {
    std::string text = "Usage:";
    for (const auto& line : usage_lines) text += "\n" + pad("  " + std::string(line[0]), 45) + line[1];
    text += "\nEach takes --dir <folder> (default: the service's folder).";
    text += std::string("\n") + edits_note;
    return text;
}

// The same layout as `usage`, but with the service's own forms first and a column of 48, since the
// longest row here takes 46 characters with its indent. The row that begins with spaces continues
// the one above it.
std::string program_usage() {
    static const char* const service_lines[][2] = {
        {"quillmered [--dir <folder>] [--hosts <file>]", "run the network service (as root)"},
        {"           [--log <file>]", "its log lines also to a file (without --dir: /var/log/quillmered.log)"},
        {"quillmered install | uninstall", "start the service at boot, or stop and remove it"},
        {"quillmered --version | --help", "the version, or this text"},
        {"quillmered --generate-key", "print a new key pair"},
        {"quillmered --check-config <file>", "check a peers.json"},
        {"quillmered --check-grants <file>", "check a grants file"},
    };
    std::string text = "Usage:";
    for (const auto& line : service_lines) text += "\n" + pad("  " + std::string(line[0]), 48) + line[1];
    for (const auto& line : usage_lines) text += "\n" + pad("  " + std::string(line[0]), 48) + line[1];
    text += "\nThe commands from join on take --dir <folder> (default: the service's folder).";
    text += std::string("\n") + edits_note;
    return text;
}

// The plain text comparison comes first, so the default folder is recognised even if it doesn't
// exist or can't be examined. Other spellings, such as a relative path or a symbolic link, are
// settled by the file system.
bool host_keeps(const std::optional<std::string>& dir) {
    if (!dir) return true;
    const std::string own(qm::paths::service_folder);
    if (*dir == own || *dir == own + "/") return true;
    // stat follows symbolic links, and equal device and inode numbers mean the same directory
    // whatever path led there. If either call fails the answer is false, so a folder that doesn't
    // exist yet counts as the person's own.
    struct stat named {}, service {};
    return ::stat(dir->c_str(), &named) == 0 && ::stat(own.c_str(), &service) == 0 && named.st_dev == service.st_dev &&
           named.st_ino == service.st_ino;
}

// The labels come from the shared settings constants rather than being spelled out here, so a
// label renamed there changes in this text too.
std::string host_place(Place place) {
    namespace names = qm::constants::settings;
    const auto quoted = [](std::string_view name) { return "\u201c" + std::string(name) + "\u201d"; };
    std::string where = "Quillmere Host's settings, ";
    switch (place) {
        case Place::role:
            return where + std::string(names::advanced_tab) + " \u2192 " + std::string(names::private_network_section) +
                   " \u2192 " + quoted(names::lighthouse_role_row);
        case Place::relay:
            return where + std::string(names::remote_access_tab) + " \u2192 " + quoted(names::relay_service_toggle);
        case Place::devices: return where + std::string(names::devices_tab);
    }
    // Reached only for a value outside the enumerators; the switch has no default, which lets a
    // compiler warn when a new Place is not handled.
    return where;
}

std::string host_keeps_text(Place place) {
    const char* what = place == Place::role    ? "this computer's role: change it in "
                       : place == Place::relay ? "this computer's use of the relay: change it in "
                                               : "the paired devices: change them in ";
    return "Quillmere Host keeps " + std::string(what) + host_place(place) +
           " (this command changes only a service folder named with --dir)";
}

// Collects two different views of membership: the groups this process really holds, and what the
// user and group databases say now. They differ when someone was added to the group after logging
// in, because a session keeps the groups it started with. `denied_hint` uses that difference.
Access caller_access() {
    Access a;
    a.root = ::geteuid() == 0;
    const group* g = ::getgrnam(std::string(qm::paths::service_group).c_str());
    if (!g) return a;
    a.group_exists = true;
    // getgrnam returns static storage that a later lookup may overwrite, so the group number and
    // the member names are copied out before anything else is asked.
    const gid_t gid = g->gr_gid;
    std::vector<std::string> members;
    for (char** m = g->gr_mem; m && *m; ++m) members.emplace_back(*m);
    // POSIX leaves it open whether getgroups includes the effective group, so that one is checked
    // separately.
    a.in_group = ::getegid() == gid;
    // With a size of 0, getgroups only returns how many groups there are; the second call fills
    // the list. If that one fails it returns -1 and the loop simply doesn't run.
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> held(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, held.data());
        for (int i = 0; i < got; ++i) a.in_group = a.in_group || held[static_cast<std::size_t>(i)] == gid;
    }
    // The user's primary group is normally not repeated in the group's member list, so pw_gid is
    // compared as well as the names.
    if (const passwd* user = ::getpwuid(::getuid()))
        a.listed_in_group = user->pw_gid == gid || std::find(members.begin(), members.end(), user->pw_name) != members.end();
    return a;
}

// For root, for a process already in the group, or where the group doesn't exist, joining it would
// change nothing, so the hint is empty. Otherwise a user who is listed but whose process lacks the
// group is told to log in again, and one who isn't listed is told how to join.
std::string denied_hint(int error, const Access& access) {
    if (error != EACCES && error != EPERM) return {};
    if (access.root || !access.group_exists || access.in_group) return {};
    const std::string group(qm::paths::service_group);
    if (access.listed_in_group)
        return "You are in the group " + group + ", but this login started before you joined it: log out and in again";
    return "Only root and members of the group " + group + " may read it: join the group with \u201csudo adduser $USER " +
           group + "\u201d, then log out and in again";
}

// Exactly one side of the result is meaningful: a configuration with an empty error, or no
// configuration and a text that names the file. Callers test `config` before using it.
ConfigRead read_config(const std::string& folder) {
    const auto path = join_path(folder, qm::paths::peers_file);
    auto text = qm::files::read_plain(path, qm::paths::foreign_file_limit);
    std::string body;
    if (!text.ok()) {
        // Only a missing file may stand for an empty configuration. Treating a refused read the
        // same way would show a computer with paired devices as having none.
        if (text.error.code != std::errc::no_such_file_or_directory) {
            std::string error = "can't read " + path + ": " + text.error.text;
            // The group hint concerns the service's own folder, so a failed read in any other
            // folder gets just the plain reason.
            if (host_keeps(folder))
                if (auto hint = denied_hint(text.error.code.value(), caller_access()); !hint.empty())
                    error += ". " + hint;
            return {std::nullopt, error};
        }
        // An empty object goes through the same parser as a real file, so the defaults come from
        // one place. It is also why deleting a damaged file, as the message below suggests, works.
        body = "{}";
    } else {
        body = *text.value;
    }
    auto parsed = qd::parse(body);
    if (!parsed.ok()) return {std::nullopt, path + " is damaged (" + parsed.error + "); fix or delete it"};
    return {std::move(parsed.config), {}};
}

std::optional<Status> read_status(const std::string& folder) {
    auto text = qm::files::read_plain(join_path(folder, qm::paths::status_file), qm::paths::foreign_file_limit);
    // The reason for a failed read is dropped, so callers can't tell a missing file from a refused
    // one; `status` reports both as a service that isn't running.
    if (!text.ok()) return std::nullopt;
    auto parsed = Status::parse(*text.value);
    return parsed.status;
}

// Tries each device against the typed text by display name, host name with or without its suffix,
// overlay IPv4 address and key prefix, ignoring the case of ASCII letters typed. All devices are
// checked before deciding, so an ambiguous word is an error rather than a silent choice of the
// first match.
Found find(const std::vector<PeerEntry>& peers, std::string_view typed) {
    const std::string query = lower(trim(typed));
    const auto table = quillmere_net::hosts::table(host_peers(peers));
    const std::string suffix = ".quillmere";
    // Holds pointers into the caller's vector, which stays unchanged during the call; the result
    // is copied out at the end. A device enters at most once even if several of its forms match,
    // so it can't be ambiguous with itself.
    std::vector<const PeerEntry*> matches;
    for (const auto& p : peers) {
        bool match = lower(p.name) == query;
        auto a = addresses_of(p.public_key, table);
        if (!match && a.valid && !a.host.empty()) {
            match = a.host == query;
            // Lets the short form work: "lea.quillmere" has 13 characters, the suffix 10, and the
            // first 3, "lea", are compared. The strict size test keeps a bare suffix from matching
            // as an empty name.
            if (!match && a.host.size() > suffix.size() && a.host.ends_with(suffix))
                match = a.host.substr(0, a.host.size() - suffix.size()) == query;
        }
        if (!match && a.valid) match = a.ip4 == query;
        // Eight characters are the minimum, so that a short word is not taken for the start of a
        // key. This test doesn't need a decodable key, so an entry whose key is malformed can
        // still be picked out by its text.
        if (!match && query.size() >= 8) match = lower(p.public_key).starts_with(query);
        if (match) matches.push_back(&p);
    }
    if (matches.empty())
        return {std::nullopt, "no paired device called \u201c" + std::string(typed) + "\u201d (see quillmered peers)"};
    if (matches.size() > 1)
        return {std::nullopt,
                "more than one device matches \u201c" + std::string(typed) + "\u201d: use its .quillmere name or address"};
    return {*matches.front(), {}};
}

namespace {

// Whether a service is listening on the folder's control socket: it then runs, whatever its
// status file says. Nothing is asked; a caller the socket won't serve can't tell.
bool service_answers(const std::string& folder) {
    const std::string path = folder == qm::paths::service_folder ? std::string(qm::paths::control_socket)
                                                                 : join_path(folder, "control/control.sock");
    sockaddr_un addr{};
    // sun_path is a small fixed array and the terminating null must fit too, hence `>=`. A longer
    // path can't be connected to and counts as no answer.
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A successful connect needs a process listening; a socket file left behind by one that ended
    // refuses the connection. The descriptor is closed at once, with nothing sent.
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return answers;
}

}  // namespace

// Combines two files: the device rows come from the service's status, while host names and the
// role come from the configuration. A device that is in the status but no longer configured is
// therefore still listed, with a blank host column.
Error status(const std::string& folder, std::ostream& out) {
    auto cfg = read_config(folder);
    if (!cfg.config) return cfg.error;
    const auto& config = *cfg.config;
    auto st = read_status(folder);
    if (!st) {
        out << "The network service isn't running (no status in " << folder << ").\n";
        out << "Paired devices: " << config.peers.size() << " (quillmered peers)\n";
        return std::nullopt;
    }
    struct stat sb {};
    if (::lstat(join_path(folder, qm::paths::status_file).c_str(), &sb) == 0) {
        auto now = static_cast<std::int64_t>(wall_seconds());
        // The file's modification time tells when the status was last written. The subtraction is
        // signed, so a time in the future gives a negative age and no warning instead of a huge
        // one.
        auto age = now - static_cast<std::int64_t>(sb.st_mtim.tv_sec);
        // The socket is tried only once the status is more than 30 seconds old. At 45 seconds, a
        // listening service means the writing fails, and silence means it has probably stopped; at
        // 30 or less neither line is printed.
        if (age > 30 && service_answers(folder))
            out << "The network service is running but can't write its status (see its log): this report is " << age
                << " s old.\n";
        else if (age > 30)
            out << "The network service may have stopped: its status is " << age << " s old.\n";
    }
    out << "This computer: " << st->overlay_ip << " on " << shown(st->interface) << " (UDP " << st->listen_port
        << "), role " << shown(config.role);
    if (st->lighthouse) out << ", helping others connect";
    out << "\n";
    if (!st->overlay_ip6.empty()) out << "Its IPv6 address, which no other device can have: " << st->overlay_ip6 << "\n";
    out << "Quillmere's relay: " << (st->service_used ? "used when no direct path works" : "not used")
        << " (quillmered relay)\n";
    if (st->router) out << "This network's router: " << st->router->words(st->listen_port) << "\n";
    if (st->peers.empty()) {
        out << "No paired devices yet: quillmered join <invite>.\n";
        return std::nullopt;
    }
    const auto table = quillmere_net::hosts::table(host_peers(config.peers));
    for (const auto& p : st->peers) {
        auto a = addresses_of(p.public_key, table);
        auto line = health_line(p, config);
        out << "  " << pad(a.host, 28) << " " << pad(a.ip4, 15) << " " << line.connection;
        if (p.lighthouse) out << ", helps others connect";
        out << "\n";
        if (a.valid) out << "  " << std::string(28, ' ') << " " << a.ip6 << "\n";
        if (line.hint) out << "  " << std::string(28, ' ') << " " << *line.hint << "\n";
    }
    return std::nullopt;
}

// Works without a running service, since the list comes from the configuration and the status only
// adds the service's answer about the relay. A missing status is passed on as no answer.
Error peers(const std::string& folder, std::ostream& out) {
    auto cfg = read_config(folder);
    if (!cfg.config) return cfg.error;
    auto st = read_status(folder);
    std::optional<quillmere_net::service::Answer> reported;
    if (st) reported = st->service;
    // From here on the adjusted configuration is used, not the one in the file, so the relay
    // remark below reflects what the service reported as well.
    const auto config = qd::acting_on(*cfg.config, reported);
    if (config.peers.empty()) {
        out << "No paired devices. Join another computer's network: quillmered join <invite>.\n";
        return std::nullopt;
    }
    const auto table = quillmere_net::hosts::table(host_peers(config.peers));
    for (const auto& p : config.peers) {
        auto a = addresses_of(p.public_key, table);
        out << shown(p.name) << " \u2014 " << a.host << " (" << a.ip4 << ", " << a.ip6 << ")\n";
        std::vector<std::string> items;
        if (p.endpoint) items.push_back("at " + shown(*p.endpoint));
        if (p.offsite && config.relay_allowed) items.push_back("also through Quillmere's relay when no direct path works");
        if (p.lighthouse) items.push_back("helps others connect");
        // An empty rule list means no restriction, not no access. With the rules tcp:22 and
        // udp:5353-5354 the item reads "may reach tcp:22, udp:5353-5354". One of the two branches
        // always adds an item, so the detail line is never blank.
        if (p.allow.empty()) {
            items.push_back("may reach everything here");
        } else {
            std::string rules;
            for (const auto& r : p.allow) rules += (rules.empty() ? "" : ", ") + shown(r);
            items.push_back("may reach " + rules);
        }
        if (p.expires_at) items.push_back("until " + std::to_string(*p.expires_at) + " (Unix time)");
        std::string joined;
        for (const auto& i : items) joined += (joined.empty() ? "" : "; ") + i;
        out << "  " << joined << "\n";
    }
    return std::nullopt;
}

// The words before the last are read for the folder, the command and its arguments; the last one
// only filters the offers. For "--dir /tmp/q allow le", the folder is /tmp/q, the command is allow
// with no arguments yet, and the devices starting with "le" are offered.
std::vector<std::string> complete(const std::vector<std::string>& words) {
    if (words.empty()) return {};
    const std::string& typed = words.back();
    const auto takes_value = [](const std::string& w) {
        return w == "--dir" || w == "--hosts" || w == "--log" || w == "--check-config" || w == "--check-grants" ||
               w == "--name";
    };
    std::optional<std::string> dir;
    std::string command;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const auto& w = words[i];
        if (takes_value(w)) {
            // The value being typed is a file or a name: the shell completes those.
            if (i + 2 == words.size()) return {};
            if (w == "--dir") dir = words[i + 1];
            // Skips the option's value, which would otherwise be taken for the command or one of
            // its arguments.
            ++i;
        } else if (w.starts_with("-")) {
        } else if (command.empty()) {
            command = w;
        } else {
            rest.push_back(w);
        }
    }
    std::vector<std::string> offered;
    const auto offer = [&](std::initializer_list<const char*> list) {
        for (const char* w : list) offered.emplace_back(w);
    };
    const auto devices = [&] {
        // A configuration that can't be read offers no devices and reports nothing, because an
        // error text would disturb the line being typed. Names are offered without their suffix, a
        // form that `find` accepts.
        auto cfg = read_config(dir ? *dir : std::string(qm::paths::service_folder));
        if (!cfg.config) return;
        const auto table = quillmere_net::hosts::table(host_peers(cfg.config->peers));
        const std::string suffix = ".quillmere";
        for (const auto& p : cfg.config->peers) {
            auto host = addresses_of(p.public_key, table).host;
            if (host.ends_with(suffix)) offered.push_back(host.substr(0, host.size() - suffix.size()));
        }
    };
    if (command.empty()) {
        if (typed.starts_with("-"))
            offer({"--dir", "--hosts", "--log", "--version", "--help", "--generate-key", "--check-config", "--check-grants"});
        else
            offer({"status", "peers", "role", "allow", "relay", "remove", "join", "install", "uninstall"});
    } else if (typed.starts_with("-")) {
        offer({"--dir", "--help"});
        if (command == "join") offer({"--name"});
    } else if (!host_keeps(dir)) {
        // The edits' words, only where the edits work.
        if (command == "role" && rest.empty()) {
            offer({"auto", "overseer", "never"});
        } else if (command == "remove" && rest.empty()) {
            devices();
        } else if (command == "allow") {
            // allow takes any number of rules, so every position after the device gets the same
            // offers; the ones ending in a colon are beginnings to which a port is added.
            if (rest.empty()) devices();
            else offer({"all", "tcp:", "udp:", "any:"});
        } else if (command == "relay") {
            if (rest.empty()) {
                offer({"allow", "refuse", "off"});
                devices();
            } else if (rest.size() == 1 && rest[0] != "allow" && rest[0] != "refuse" && rest[0] != "off") {
                offer({"on", "off"});
            }
        }
    }
    // Filtering once here lets the branches above offer their words without looking at what was
    // typed. An empty word keeps every offer.
    std::erase_if(offered, [&](const std::string& w) { return !w.starts_with(typed); });
    return offered;
}

// Options may stand anywhere after the command word and are taken out first; the command is then
// chosen by its name together with the number of words left. A known command with the wrong number
// of words falls through to the usage text, as an unknown one does.
Error run(const std::vector<std::string>& words, std::ostream& out, const JoinCommand& join) {
    if (words.empty()) return usage();
    const std::string& command = words[0];
    std::optional<std::string> dir;
    std::optional<std::string> name;
    std::vector<std::string> further;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const auto& w = words[i];
        if (w == "-h" || w == "--help") {
            out << usage() << "\n";
            return std::nullopt;
        }
        if (w == "--dir") {
            if (i + 1 >= words.size()) return std::string("--dir needs a folder");
            // The word after --dir is taken as it stands, even if it starts with a dash, and a
            // repeated --dir replaces the earlier one.
            dir = words[++i];
        } else if (w == "--name" && command == "join") {
            if (i + 1 >= words.size()) return std::string("--name needs a name");
            name = words[++i];
        } else if (w.size() > 1 && w[0] == '-') {
            // Options are refused rather than read as a device or invite; "-" alone is join's
            // standard input.
            return "can't use \"" + w + "\".\n" + usage();
        } else {
            further.push_back(w);
        }
    }
    // `named` is false not only without --dir but also when --dir leads to the service's own
    // folder, so spelling out that path doesn't open it to the edits.
    Folder folder{dir ? *dir : std::string(qm::paths::service_folder), !host_keeps(dir)};
    const auto n = further.size();
    if (command == "status" && n == 0) return status(folder.path, out);
    if (command == "peers" && n == 0) return peers(folder.path, out);
    if (command == "role" && n == 0) return role(folder, std::nullopt, out);
    if (command == "role" && n == 1) return role(folder, further[0], out);
    if (command == "allow" && n >= 2)
        return allow(folder, further[0], std::vector<std::string>(further.begin() + 1, further.end()), out);
    if (command == "relay" && n == 0) return answer(folder, std::nullopt, out);
    if (command == "relay" && n == 1) return answer(folder, further[0], out);
    // The number of words decides what relay refers to: "relay off" concerns this computer, while
    // "relay off on" concerns a device called "off".
    if (command == "relay" && n == 2) return relay_device(folder, further[0], further[1], out);
    if (command == "remove" && n == 1) return remove(folder, further[0], out);
    // An empty std::function tests as false, so without a join handler this line is passed over
    // and the usage text is returned. With no invite word the handler receives nullopt.
    if (command == "join" && n <= 1 && join) return join(folder, n == 1 ? std::optional(further[0]) : std::nullopt, name, out);
    return usage();
}

}  // namespace quillmered::cli
