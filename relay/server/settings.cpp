/*
 * Turns argument strings into settings, derives the defaults that depend on the machine, and
 * decides whether a finished set of settings can be served. Parsing walks the arguments once,
 * writes values over the struct's defaults and stops at the first bad one. After the walk it
 * derives the link limit if needed and hands the result to validate(), so rules that span several
 * options do not depend on argument order. Errors travel as strings, with empty meaning success.
 * Nothing is kept between calls, but the derived defaults ask the operating system for memory and
 * disk sizes.
 */
#include "relay/server/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace qm::relay {

// The extern declaration in settings.h gives this const pointer external linkage; without it, a
// const at namespace scope would be local to this file. The defaults are typed out by hand, so a
// changed default in ServerSettings needs the same change here.
const char* const usage_text =
    "Usage: quillmere-relay [options]\n"
    "\n"
    "Joins pairs of WebSocket links that present the same room name (\"Authorization: Bearer\n"
    "<room>\") with opposite roles (\"X-Quillmere-Role: host\" or \"client\"), tells both \"ready\"\n"
    "and forwards binary messages between them unchanged and in order.\n"
    "\n"
    "Options:\n"
    "  --listen ADDR             numeric address to listen on (default 127.0.0.1)\n"
    "  --port N                  TCP port (default 8443; 0 picks a free one)\n"
    "  --cert FILE               PEM certificate chain; with --key, serves TLS (wss)\n"
    "  --key FILE                PEM private key of the certificate\n"
    "  --path PATH               WebSocket path (default /v1/desktop-relay)\n"
    "  --max-message BYTES       largest message a link may send (default 8388613)\n"
    "  --queue-limit BYTES       most bytes queued to a link before its partner is held back\n"
    "                            (less on a slow road; default 65536)\n"
    "  --memory-budget BYTES     bytes queued for and being read from all links together\n"
    "                            (default a quarter of the machine's memory); from three\n"
    "                            quarters of it senders are held back early and new links are\n"
    "                            refused (503); past it a link whose message does not fit is\n"
    "                            closed\n"
    "  --write-stall SECONDS     close a link whose oldest queued message waited this long\n"
    "                            (default 30)\n"
    "  --partner-wait SECONDS    close a link that waited this long for its partner (default 120)\n"
    "  --idle-timeout SECONDS    drop links that send nothing for this long (default 60)\n"
    "  --handshake-timeout SECONDS  limit for TLS, the upgrade and each request with its\n"
    "                            answer (default 10); a kept connection may wait for its next\n"
    "                            request as long as --idle-timeout\n"
    "  --max-links N             links held at once (default from the memory budget, at most\n"
    "                            200000)\n"
    "  --links-per-address N     links one client address may hold (IPv6: one /64) (default 2000)\n"
    "  --upgrades-per-second N   upgrades one client address may make a second (default 200)\n"
    "  --max-knocks N            knock capabilities held at once (default 100000)\n"
    "  --knocks-per-address N    live knock capabilities one client address may start (IPv6:\n"
    "                            one /64; a /48 four times as many) (default 100)\n"
    "  --state-dir DIR           the relay's state folder (default $STATE_DIRECTORY); the note\n"
    "                            board keeps its notes in DIR/notes.sqlite\n"
    "  --notes-db DB             the note board's database: an SQLite file, or\n"
    "                            postgresql://... for many relays sharing one board; without\n"
    "                            it or a state folder the relay serves no note board\n"
    "  --zone-notes N            live notes one zone may hold (default 512; 507 beyond)\n"
    "  --zone-bytes BYTES        bytes of notes one zone may hold (default 4194304)\n"
    "  --note-lifetime DAYS      notes not written for this long expire (default 30)\n"
    "  --board-requests-per-second N  note board requests one client address may make a\n"
    "                            second (default 20; 429 beyond)\n"
    "  --board-zones-per-address N  zones one client address (IPv6: one /64) may make\n"
    "                            (default 1000; an IPv6 /48 four times as many; 507 beyond)\n"
    "  --board-bytes-per-address BYTES  bytes of notes the zones of one client address may\n"
    "                            hold (default 67108864; an IPv6 /48 four times as much)\n"
    "  --board-bytes BYTES       bytes of notes on the whole board (default a quarter of the\n"
    "                            state folder's disk, at most half of what it has free; 16 GiB\n"
    "                            on PostgreSQL); past it writes that add are refused 507\n"
    "  --trusted-proxy ADDR      a load balancer in front of the relay: the client's address is\n"
    "                            the last X-Forwarded-For entry it adds (may be repeated)\n"
    "  --threads N               I/O threads (default one per core)\n"
    "  --drain SECONDS           on SIGTERM/SIGINT, how long queued messages may take to leave\n"
    "                            after \"Going away\" (default 5); a second signal ends at once\n"
    "  --log-interval SECONDS    period of the counters' summary line (default 60); SIGUSR1\n"
    "                            writes it at once\n"
    "  --help                    show this text\n"
    "  --version                 show the version\n"
    "\n"
    "Without --cert and --key the server speaks plain WebSocket and only listens on a\n"
    "loopback address (put a TLS front end before it for anything else).\n";

bool is_loopback_address(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

std::size_t default_memory_budget() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, which must be caught before the casts to an unsigned type
    // turn it into a huge number.
    if (pages <= 0 || page <= 0) return std::size_t{64} << 20;
    // Dividing before multiplying keeps the product within range, at the cost of up to three
    // pages. With 2,097,152 pages of 4096 bytes (8 GiB) this gives 524,288 * 4096, or 2 GiB.
    return static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page);
}

std::uint64_t default_board_bytes(const std::string& database) {
    // rfind with position 0 can match only at the start, so it is a prefix test. A URL has no
    // local disk to measure, hence the fixed size.
    if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0) return std::uint64_t{16} << 30;
    const auto slash = database.rfind('/');
    // The folder is measured rather than the file, which may not exist yet. "notes.sqlite" gives
    // ".", "/notes.sqlite" gives "/", and "/data/notes.sqlite" gives "/data".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : database.substr(0, slash);
    struct statvfs disk {};
    if (::statvfs(folder.c_str(), &disk) != 0 || disk.f_frsize == 0) return std::uint64_t{1} << 30;
    const std::uint64_t size = static_cast<std::uint64_t>(disk.f_blocks) * disk.f_frsize;
    // f_bavail counts the blocks open to unprivileged processes, leaving out those the file system
    // reserves. Both block counts are in units of f_frsize.
    const std::uint64_t available = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    struct stat file {};
    // A database that does not exist yet holds nothing, so a failed stat counts as 0.
    const std::uint64_t held = ::stat(database.c_str(), &file) == 0 ? static_cast<std::uint64_t>(file.st_size) : 0;
    // Bytes already in the file are added back, or a restart with a well-filled board would get a
    // limit below what it already stores. With a 100 GiB disk, a 10 GiB file and 20 GiB available,
    // the result is min(25, 10 + 10) = 20 GiB.
    return std::min(size / 4, held + available / 2);
}

std::size_t default_max_links(std::size_t memory_budget) {
    constexpr std::size_t idle_link_cost = 80 * 1024;
    // The division comes first, so it rounds down to whole links and the result is even: 64 MiB /
    // 81,920 is 819, which gives 1638 links.
    const std::size_t links = memory_budget / idle_link_cost * 2;
    // The floor of 2 matches the smallest max_links that validate() accepts, so a tiny budget does
    // not produce a default that is then refused.
    return links < 2 ? 2 : links > 200'000 ? 200'000 : links;
}

static bool is_numeric_address(const std::string& address) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, address.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, address.c_str(), &v6) == 1;
}

// Returns the first reason found, so the order of the checks decides which message the operator
// sees. It repeats some lower bounds of the parser because settings may also be filled in by code.
std::string validate(const ServerSettings& s) {
    // Must come before the loopback check: a host name would fail that one too and be answered
    // with advice about certificates.
    if (!is_numeric_address(s.listen_address))
        return "the listen address must be a numeric IPv4 or IPv6 address: " + s.listen_address;
    // True when exactly one of the two is set. Once this has passed, tls() may look at the
    // certificate alone and still speak for the key.
    if (s.certificate_file.empty() != s.key_file.empty())
        return "--cert and --key must be given together";
    if (!s.tls() && !is_loopback_address(s.listen_address))
        return "plain WebSocket is only served on a loopback address; give --cert and --key";
    if (s.path.empty() || s.path.front() != '/') return "the path must begin with /";
    if (s.max_message < 16) return "--max-message is too small";
    if (s.queue_limit < 1) return "--queue-limit must be positive";
    if (s.idle_timeout.count() <= 0 || s.handshake_timeout.count() <= 0)
        return "time limits must be positive";
    if (s.max_links < 2) return "--max-links must be at least 2";
    if (s.memory_budget < 1024) return "--memory-budget is too small";
    // Zero is allowed for the drain limit alone, where it means not waiting; the other times must
    // be above zero.
    if (s.write_stall.count() <= 0 || s.partner_wait.count() <= 0 || s.drain_limit.count() < 0 ||
        s.log_interval.count() <= 0)
        return "time limits must be positive";
    if (s.links_per_address < 1 || s.upgrades_per_second < 1 || s.knocks_per_address < 1)
        return "per-address limits must be positive";
    if (s.max_knocks < 1) return "--max-knocks must be positive";
    // board_bytes is left out on purpose of these lower bounds: 0 there stands for the derived
    // default.
    if (s.zone_notes < 1 || s.zone_bytes < 1 || s.note_lifetime.count() < 1 || s.board_requests_per_second < 1 ||
        s.board_zones_per_address < 1 || s.board_bytes_per_address < 1)
        return "note board limits must be positive";
    for (const auto& proxy : s.trusted_proxies)
        if (!is_numeric_address(proxy)) return "a trusted proxy must be a numeric address: " + proxy;
    return {};
}

// Accepts plain decimal digits up to `max` and leaves `out` untouched on failure. `max` is itself
// a T, so a value that passes the check fits the cast.
template <typename T>
static bool read_number(const std::string& text, T max, T& out) {
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The three tests catch different input: the error code catches empty text, signs, leading
    // spaces and overflow; the end pointer catches trailing text such as "60s"; the last catches
    // numbers out of range, such as port 65536.
    if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
    out = static_cast<T>(value);
    return true;
}

// On an error the returned settings may be partly filled in, so callers must look at `error`
// before using them.
CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine out;
    auto& s = out.settings;
    bool links_given = false, budget_given = false;
    // Refuses 0 as well as malformed text, and writes `into` only on success. The caps keep the
    // conversion to milliseconds small: 86400 seconds is 86,400,000.
    auto read_seconds = [](const std::string& text, unsigned long long max, std::chrono::milliseconds& into) {
        unsigned long long seconds = 0;
        if (!read_number<unsigned long long>(text, max, seconds) || seconds == 0) return false;
        into = std::chrono::seconds(seconds);
        return true;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        // Handled before the value check because it takes no value. Parsing goes on afterwards, so
        // a bad argument later in the list still sets `error`.
        if (name == "--help" || name == "-h") {
            out.show_help = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            out.error = name.rfind("--", 0) == 0 ? name + " needs a value" : "unknown argument: " + name;
            return out;
        }
        // Takes the next argument whatever it looks like and moves past it, so in "--path --help"
        // the second word is the path and no help is shown.
        const std::string& value = args[++i];
        bool ok = true;
        if (name == "--listen") {
            s.listen_address = value;
        } else if (name == "--port") {
            ok = read_number<std::uint16_t>(value, 65535, s.port);
        } else if (name == "--cert") {
            s.certificate_file = value;
        } else if (name == "--key") {
            s.key_file = value;
        } else if (name == "--path") {
            s.path = value;
        } else if (name == "--max-message") {
            ok = read_number<std::size_t>(value, std::size_t{1} << 30, s.max_message);
        } else if (name == "--queue-limit") {
            ok = read_number<std::size_t>(value, std::size_t{1} << 32, s.queue_limit);
        } else if (name == "--memory-budget") {
            ok = read_number<std::size_t>(value, std::size_t{1} << 46, s.memory_budget);
            // Remembered because the link limit can only be settled after the loop, when it is
            // known whether --max-links was given too.
            budget_given = true;
        } else if (name == "--write-stall") {
            ok = read_seconds(value, 86400, s.write_stall);
        } else if (name == "--partner-wait") {
            ok = read_seconds(value, 86400, s.partner_wait);
        } else if (name == "--idle-timeout") {
            ok = read_seconds(value, 86400, s.idle_timeout);
        } else if (name == "--handshake-timeout") {
            ok = read_seconds(value, 3600, s.handshake_timeout);
        } else if (name == "--max-links") {
            ok = read_number<std::size_t>(value, 10'000'000, s.max_links);
            links_given = true;
        } else if (name == "--links-per-address") {
            ok = read_number<std::size_t>(value, 10'000'000, s.links_per_address);
        } else if (name == "--upgrades-per-second") {
            ok = read_number<std::size_t>(value, 10'000'000, s.upgrades_per_second);
        } else if (name == "--max-knocks") {
            ok = read_number<std::size_t>(value, 100'000'000, s.max_knocks);
        } else if (name == "--knocks-per-address") {
            ok = read_number<std::size_t>(value, 100'000'000, s.knocks_per_address);
        } else if (name == "--state-dir") {
            // Only recorded here; notes_db is not derived from it in this function.
            s.state_dir = value;
        } else if (name == "--notes-db") {
            s.notes_db = value;
        } else if (name == "--zone-notes") {
            ok = read_number<std::size_t>(value, 10'000'000, s.zone_notes);
        } else if (name == "--zone-bytes") {
            ok = read_number<std::size_t>(value, std::size_t{1} << 40, s.zone_bytes);
        } else if (name == "--note-lifetime") {
            unsigned long long days = 0;
            ok = read_number<unsigned long long>(value, 36500, days) && days > 0;
            // Runs even for a refused value, which does no harm: `days` is then 0 and the function
            // returns an error below. The cap of 36500 days keeps the product at 876,000 hours.
            s.note_lifetime = std::chrono::hours(24 * days);
        } else if (name == "--board-requests-per-second") {
            ok = read_number<std::size_t>(value, 10'000'000, s.board_requests_per_second);
        } else if (name == "--board-zones-per-address") {
            ok = read_number<std::size_t>(value, 100'000'000, s.board_zones_per_address);
        } else if (name == "--board-bytes-per-address") {
            ok = read_number<std::uint64_t>(value, std::uint64_t{1} << 50, s.board_bytes_per_address);
        } else if (name == "--board-bytes") {
            // An explicit 0 is refused because the field uses 0 for "derive the default".
            ok = read_number<std::uint64_t>(value, std::uint64_t{1} << 56, s.board_bytes) && s.board_bytes > 0;
        } else if (name == "--trusted-proxy") {
            // Repeats add up here, while a repeated single-value option keeps its last value.
            s.trusted_proxies.push_back(value);
        } else if (name == "--threads") {
            ok = read_number<unsigned>(value, 1024, s.threads);
        } else if (name == "--drain") {
            // Does not use read_seconds, which would refuse the 0 that is valid for this option.
            unsigned long long seconds = 0;
            ok = read_number<unsigned long long>(value, 3600, seconds);
            s.drain_limit = std::chrono::seconds(seconds);
        } else if (name == "--log-interval") {
            ok = read_seconds(value, 86400, s.log_interval);
        } else {
            out.error = "unknown argument: " + name;
            return out;
        }
        if (!ok) {
            out.error = "bad value for " + name + ": " + value;
            return out;
        }
    }
    // Done after the loop so that an explicit --max-links wins whether it comes before or after
    // --memory-budget. A budget of 1 GiB alone gives 13,107 * 2 = 26,214 links.
    if (budget_given && !links_given) s.max_links = default_max_links(s.memory_budget);
    // Help skips validation, so it can be shown beside settings that could not be served.
    if (!out.show_help) out.error = validate(s);
    return out;
}

}  // namespace qm::relay
