/*
 * Prepares the folder a quillmered process works from, then probes and stops that process.
 * Constructing a Side puts its private key on disk, and peers() wraps ready-made JSON objects,
 * such as those from entry(), into peers.json. Both overlay addresses follow from the public key
 * alone, so a test can work out what to ping without asking a daemon.
 */
#include "tests/daemon/support/daemon_side.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <vector>

#include "core/daemon_config/settings.h"
#include "core/ip/packet.h"
#include "core/keys/key_text.h"
#include "daemon/tunnel/tunnel.h"
#include "tests/daemon/support/run_binary.h"

namespace quillmered::test {

using namespace std::chrono_literals;

Side::Side() {
    const std::string key_path = dir.file("key");
    // The mode applies from creation, so the private key is at no moment readable by others.
    const int fd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    const std::string text = quillmere_net::keys::hex(key.bytes()) + "\n";
    if (fd >= 0) {
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

std::string Side::pub_hex() const { return quillmere_net::keys::hex(key.public_key()); }

void Side::peers(const std::string& entries) { write_file(dir.file("peers.json"), "{\"peers\":[" + entries + "]}"); }

std::string v4_of(const quillmere_net::keys::NodeKey& key) {
    auto ip = quillmere_net::daemon::overlay_ipv4(key.public_key());
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

std::string v6_of(const quillmere_net::keys::NodeKey& key) {
    auto v6 = quillmere_net::ip::overlay_ip6(key.public_key());
    std::array<std::uint8_t, 16> bytes{};
    std::copy(v6.begin(), v6.end(), bytes.begin());
    return quillmere_net::tunnel::ipv6_text(bytes);
}

// Nothing is escaped, so arguments mustn't contain quotes or backslashes.
std::string entry(const std::string& name, const std::string& key_hex, const std::string& endpoint) {
    return "{\"name\":\"" + name + "\",\"public_key\":\"" + key_hex + "\",\"endpoint\":\"" + endpoint + "\"}";
}

std::string tun_unavailable() {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun here";
    if (!std::ifstream(binary_path()).good()) return "quillmered is not built";
    return {};
}

bool pings(const qm::test::NetNamespace& ns, const std::string& address, bool v6) {
    std::vector<std::string> argv{"ping"};
    if (v6) argv.push_back("-6");
    for (const char* a : {"-c", "1", "-W", "1"}) argv.push_back(a);
    argv.push_back(address);
    // The 5s bounds the whole ping process, beyond its own one-second wait for a reply.
    return ns.run(argv, 5s).exit_status == 0;
}

int terminate(qm::test::ChildProcess& child, std::chrono::milliseconds limit) {
    ::kill(child.pid(), SIGTERM);
    // Waiting comes before stop() to give the daemon up to `limit` to finish after the single
    // SIGTERM; stop() runs either way.
    within(limit, [&] { return !child.running(); });
    return child.stop();
}

}  // namespace quillmered::test
