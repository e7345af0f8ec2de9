/*
 * Turns an invite into a stored peer: run reads and dates the text, prepares the folder, key and
 * configuration, redeems the invite, checks the record that comes back and only then edits the
 * peer list. Each failing step returns its text at once, so the peer list is untouched until the
 * redemption has succeeded. The helpers before run format addresses, judge the age of the status
 * file and vet the received record. The closing messages are worked out from the copy of the
 * configuration taken inside the edit, not from the one read earlier.
 */
#include "daemon/join/command.h"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>

#include "core/daemon_config/settings.h"
#include "daemon/hosts/hosts.h"
#include "core/ip/packet.h"
#include "core/keys/key_file.h"
#include "core/keys/key_text.h"
#include "daemon/tunnel/tunnel.h"
#include "daemon/cli/cli.h"
#include "daemon/join/names.h"
#include "daemon/join/redeem.h"
#include "daemon/service/service_folder.h"
#include "platform/files/service_paths.h"

namespace quillmered::join {

namespace qd = quillmere_net::daemon;
using quillmere_net::daemon::DaemonConfig;
using quillmere_net::daemon::PeerEntry;

namespace {

constexpr std::string_view not_an_invite = "this isn't a Quillmere computer invite (it starts with quillmere-computer:1:)";
constexpr std::string_view expired_invite = "this invite has expired: make a new one on the other computer (Add Computer \u203a Make Invite)";
// A status older than this belongs to a service that no longer runs.
constexpr std::int64_t status_fresh_seconds = 10;

std::string dotted(const std::array<std::uint8_t, 4>& ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
}

std::string ip6_of(const std::array<std::uint8_t, 32>& key) {
    // The address is computed from the key alone, so it can be shown before the two computers have
    // ever connected.
    auto v6 = quillmere_net::ip::overlay_ip6(key);
    std::array<std::uint8_t, 16> bytes{};
    std::copy(v6.begin(), v6.end(), bytes.begin());
    return quillmere_net::tunnel::ipv6_text(bytes);
}

// Gives the status only while its file is recent: an age of 10 seconds still passes, 11 doesn't. A
// modification time ahead of the clock gives a negative age and counts as fresh. If the file can't
// be examined, the status that was read is dropped too.
std::optional<qd::Status> fresh_status(const std::string& folder) {
    auto status = cli::read_status(folder);
    if (!status) return std::nullopt;
    struct stat sb {};
    const auto path = folder + "/" + std::string(qm::paths::status_file);
    // lstat dates the entry itself, so for a symbolic link the link's own time counts and not its
    // target's.
    if (::lstat(path.c_str(), &sb) != 0) return std::nullopt;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (now - static_cast<std::int64_t>(sb.st_mtim.tv_sec) > status_fresh_seconds) return std::nullopt;
    return status;
}

// The Mac's checked record.
struct MacRecord {
    std::array<std::uint8_t, 32> key{};
    std::string name;
    std::optional<std::string> endpoint;
};

// Gives the record to store, or a text that ends the join. A bad key, a clashing address or a bad
// name is a failure; an endpoint that doesn't qualify is merely left out, and the join goes on
// without it.
std::variant<MacRecord, std::string> validated(const MeshPeer& peer, const std::array<std::uint8_t, 32>& own) {
    // Must come before the copy below, which writes as many bytes as it is given into a 32-byte
    // array.
    if (peer.public_key.size() != 32) return std::string("the other computer sent an invalid network key");
    MacRecord r;
    std::copy(peer.public_key.begin(), peer.public_key.end(), r.key.begin());
    // Comparing the keys alone isn't enough: an IPv4 address has far fewer bits than a key, so two
    // different keys can lead to the same address.
    if (r.key == own || qd::overlay_ipv4(r.key) == qd::overlay_ipv4(own))
        return std::string(
            "the other computer has the same network address as this one; make a new key here (delete the key file) and try again");
    if (!name_ok(peer.name, false)) return std::string("the other computer sent an invalid name");
    r.name = peer.name;
    if (peer.endpoint) {
        if (auto ep = ipv4_endpoint(*peer.endpoint)) {
            const auto& ip = ep->first;
            const bool ok_range = (ip[0] == 10 && ip[1] != 77) || (ip[0] == 169 && ip[1] == 254) ||
                                  (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
            // Port 1024 is the lowest one kept. The endpoint is stored as the text that was
            // received, not rebuilt from the parsed numbers.
            if (ok_range && ep->second >= 1024) r.endpoint = peer.endpoint;
        }
    }
    return r;
}

// The inviting Mac keeps a joiner's address only on these ports.
bool port_kept_by_mac(std::uint16_t port) { return (port >= 47200 && port <= 47219) || port >= 49152; }

}  // namespace

// The order of the steps matters. The invite, its date and the folder choice are checked before
// anything is created on disk, so a refused invite leaves no folder or key behind. All that can
// fail locally before the redemption is tried first, because the other computer adds this one
// during it.
std::optional<std::string> run(const Folder& folder, const std::optional<std::string>& argument,
                               const std::optional<std::string>& given_name, std::ostream& out, std::ostream& err,
                               std::istream& in, bool in_is_terminal) {
    // 1. The invite text.
    std::string text;
    if (argument && *argument != "-") {
        text = *argument;
        err << "Note: an invite given on the command line stays in the shell's history and is visible to other "
               "users of this computer while join runs; next time paste it at the prompt or pipe it to "
               "\"quillmered join -\".\n";
    } else {
        // A piped invite gets no prompt. The flush makes the prompt appear before getline blocks,
        // whatever buffering the given stream has.
        if (in_is_terminal)
            err << "Paste the invite from the other computer (Add Computer \u203a Make Invite \u203a Copy Invite), then press Enter:\n"
                << std::flush;
        // Takes one line only. Plain end of input doesn't set bad(), so it isn't reported as a
        // read error: the text stays empty and is refused below as not being an invite.
        std::getline(in, text);
        if (in.bad()) return std::string("can't read the invite: the input could not be read");
        if (!valid_utf8(text)) return std::string("can't read the invite: it isn't UTF-8 text");
    }
    // 2-4. Read and date it.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto invite = read_invite_text(trim_white_space(text));
    if (!invite) return std::string(not_an_invite);
    // The invite counts its expiry in seconds from invite_epoch; adding that constant puts it on
    // the same scale as now.
    const double remaining = invite->expires + invite_epoch - now;
    // Passes from 0 to 601 seconds: 300 left is accepted, -1 and 602 are refused. The upper limit
    // also turns away an expiry too far ahead, as when this computer's clock is well behind.
    // Written as a negated range so that a NaN, which fails both comparisons, is refused as well.
    if (!(remaining >= 0 && remaining <= 601.0)) return std::string(expired_invite);
    // 5. The service's own folder belongs to the host application.
    if (!folder.named)
        return std::string(host_owns_service_folder);
    // 6-8. Folder, key, configuration.
    (void)service::prepare_dir(folder.path);
    // The key is needed before the redemption, since its public half goes into the record sent to
    // the other computer.
    auto key = quillmere_net::keys::load_or_create_key(folder.path + "/" + std::string(qm::paths::key_file));
    if (!key.key) return "can't read this computer's key: " + key.error.text;
    const auto own_key = key.key->public_key();
    // Read here so that an unreadable configuration stops the join before the other computer is
    // contacted.
    auto cfg = cli::read_config(folder.path);
    if (!cfg.config) return cfg.error;
    // 9. Name.
    const std::string name = given_name ? *given_name : computer_name();
    if (!name_ok(name, true))
        return std::string(
            "the name must be 1\u2013256 characters, without control or invisible formatting characters (use --name)");
    // 10-12. Port, endpoint and this computer's record.
    std::uint16_t port = cfg.config->listen_port;
    // The port in the status file wins over the configured one, whatever the age of that file; 0
    // there leaves the configured port in place.
    if (auto st = cli::read_status(folder.path); st && st->listen_port != 0) port = st->listen_port;
    MeshPeer own;
    own.name = name;
    own.public_key.assign(own_key.begin(), own_key.end());
    if (auto ip = local_address(invite->address, quillmere_net::sys::interface_addresses())) {
        own.endpoint = dotted(*ip) + ":" + std::to_string(port);
        // Only a note; the join continues. Ports 47219 and 49152 pass without it, while 47220 and
        // 49151 bring it up.
        if (!port_kept_by_mac(port))
            err << "Note: this computer listens on UDP port " << port
                << ", which the other computer doesn't keep as an address (it keeps 47200\u201347219 and 49152 and above): "
                   "it will find this computer only through the relay or when this computer reaches it first.\n";
    }
    // 13. The redemption, on its own run time.
    std::variant<MeshPeer, std::string> result = std::string("the redemption didn't finish");
    {
        // The result starts out as a failure text. With the detached token an exception from the
        // coroutine is discarded, so that text is what run then returns.
        boost::asio::io_context io(1);
        boost::asio::co_spawn(
            io, [&]() -> boost::asio::awaitable<void> { result = co_await redeem(*invite, own, err); },
            boost::asio::detached);
        // Blocks until the coroutine has ended, which keeps the locals it captured by reference
        // alive for as long as it uses them.
        io.run();
    }
    if (result.index() == 1) return std::get<1>(result);
    // 14. The Mac's record.
    auto checked = validated(std::get<0>(result), own_key);
    if (checked.index() == 1) return std::get<1>(checked);
    const auto& mac = std::get<0>(checked);
    const auto mac_ip = qd::overlay_ipv4(mac.key);
    const std::string mac_hex = quillmere_net::keys::hex(mac.key);
    // 15. The entry in "peers.json".
    bool already = false;
    DaemonConfig written;
    // Works on the configuration handed to the lambda, not on cfg, which was read before the
    // redemption and may be out of date by now.
    auto edit = cli::update_config(folder.path, [&](DaemonConfig& c) -> cli::Error {
        std::vector<std::string> allow;
        // This pass only looks, so returning on a clash leaves the peer list as it was. An entry
        // whose key text can't be read is passed over here and also survives the removal below.
        for (const auto& p : c.peers) {
            auto k = quillmere_net::keys::unhex32(p.public_key);
            if (!k) continue;
            if (*k != mac.key && qd::overlay_ipv4(*k) == mac_ip)
                return "\u201c" + p.name + "\u201d already has the address " + dotted(mac_ip) +
                       "; remove it first (quillmered remove \"" + p.name + "\")";
            // If the key is listed more than once, the allow list of the first entry is the one
            // carried over.
            if (*k == mac.key && !already) {
                already = true;
                allow = p.allow;
            }
        }
        // Removes each entry with this key before one new entry is appended, so joining again
        // replaces the old record instead of duplicating it. The allow list had to be saved first.
        std::erase_if(c.peers, [&](const PeerEntry& p) {
            auto k = quillmere_net::keys::unhex32(p.public_key);
            return k && *k == mac.key;
        });
        if (invite->service) {
            // An answer already stored is replaced only by a newer one, so an old invite can't
            // undo a later decision.
            if (!c.service || quillmere_net::service::newer(*invite->service, *c.service)) c.service = invite->service;
        } else if (invite->at_relay() && !c.relay_allowed) {
            c.relay_allowed = true;
            // Runs before the new entry is appended: when this invite is what switches
            // relay_allowed on, the new entry is the only one that can have offsite set.
            for (auto& p : c.peers) p.offsite = false;
        }
        PeerEntry entry;
        entry.name = mac.name;
        entry.public_key = mac_hex;
        // Also replaces a stored endpoint with none when the new record has no usable one.
        entry.endpoint = mac.endpoint;
        entry.offsite = invite->at_relay();
        entry.allow = std::move(allow);
        entry.own = true;
        c.peers.push_back(std::move(entry));
        // Keeps the edited state for the messages after the edit, including whether the invite's
        // service answer was adopted.
        written = c;
        return std::nullopt;
    });
    if (edit)
        return *edit + ". The other computer has already added this one: remove it from that computer's device list before trying again.";
    // 16. What was linked.
    std::vector<quillmere_net::hosts::Peer> hosts_peers;
    for (const auto& p : written.peers) hosts_peers.push_back({p.name, p.public_key});
    std::string mac_host;
    // The address is enough to find the row, because the edit refuses a different readable key
    // with the same address. Without a match the host name stays empty.
    for (const auto& e : quillmere_net::hosts::table(hosts_peers))
        if (e.ip == mac_ip) {
            mac_host = e.host;
            break;
        }
    if (already) out << "That computer was already paired here: its entry is updated, and its limits are kept.\n";
    out << "Linked with \u201c" << mac.name << "\u201d: it's " << mac_host << " (" << dotted(mac_ip) << ", "
        << ip6_of(mac.key) << ") from here.\n";
    out << "It reaches this computer as " << quillmere_net::hosts::dns_label(name) << ".quillmere ("
        << dotted(qd::overlay_ipv4(own_key)) << ", " << ip6_of(own_key) << ").\n";
    if (!fresh_status(folder.path))
        out << "The network service isn't running here: start it (quillmered install) to connect.\n";
    if (invite->service) {
        const auto& answer = *invite->service;
        // A local switch-off holds until a later answer: switched off at 100, an answer given at
        // 150 counts again, while one given at 100 doesn't.
        const bool uses = !written.home_only && answer.allowed &&
                          (!written.service_off_here || *written.service_off_here < answer.at);
        // The stored answer differs from the invite's only if the edit kept the older entry's
        // place, so this test comes first. The last branch is then left for an allowed answer held
        // back by home_only or service_off_here.
        if (!written.service || *written.service != answer) {
            out << "This computer already has a newer answer of yours about Quillmere's relay than \u201c" << mac.name
                << "\u201d had: it stands (quillmered relay shows it).\n";
        } else if (!answer.allowed) {
            out << "\u201c" << mac.name
                << "\u201d\u2019s owner doesn't use Quillmere's relay, so this computer doesn't either (quillmered relay).\n";
        } else if (uses) {
            out << "\u201c" << mac.name
                << "\u201d\u2019s owner allows Quillmere's relay for their devices, so this computer uses it too. The relay "
                   "is a service Quillmere runs: your devices find each other through it when they are on different "
                   "networks, and a connection goes through it when no direct one works. What passes is sealed, so it "
                   "can't read it. It does see your devices' internet addresses and when they connect. Not this "
                   "computer: quillmered relay off\n";
        } else {
            out << "\u201c" << mac.name
                << "\u201d\u2019s owner allows Quillmere's relay for their devices. This computer stays out of it, as it "
                   "was set here (quillmered relay allow puts it back).\n";
        }
    } else if (invite->at_relay()) {
        out << "\u201c" << mac.name
            << "\u201d allows Quillmere's relay, so this computer stays connected to it, and the two reach each other "
               "through it when no direct path works. The relay is a service Quillmere runs: it can't read what passes, "
               "and sees both addresses and when they talk. Turn it off here with: quillmered relay \""
            << mac_host << "\" off\n";
    }
    // The endpoint is also absent when validated dropped it, so the note appears for an unusable
    // address as well.
    if (!mac.endpoint && !invite->away)
        out << "Note: the other computer didn't give a local address and has Remote Access off, so this one may not find it.\n";
    return std::nullopt;
}

}  // namespace quillmered::join
