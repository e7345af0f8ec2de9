// What tests that run quillmered between network namespaces share: a service folder with its own
// key and peers.json, the overlay addresses of a key, peer entries, pings and a graceful stop.
// Used from the test's own thread.
#pragma once

#include <chrono>
#include <string>

#include "core/keys/node_key.h"
#include "tests/support/test_env.h"

namespace quillmered::test {

// A service folder with its key (written 0600) and a peers.json naming other devices.
struct Side {
    qm::test::TempDir dir;
    quillmere_net::keys::NodeKey key = quillmere_net::keys::NodeKey::generate();

    Side();
    std::string pub_hex() const;
    void peers(const std::string& entries);
};

std::string v4_of(const quillmere_net::keys::NodeKey& key);
std::string v6_of(const quillmere_net::keys::NodeKey& key);
// One peers.json entry.
std::string entry(const std::string& name, const std::string& key_hex, const std::string& endpoint);
// Empty when quillmered can run here (a TUN device, the built program); otherwise why not.
std::string tun_unavailable();
// One ping from inside `ns`, waiting at most a second for the answer.
bool pings(const qm::test::NetNamespace& ns, const std::string& address, bool v6 = false);
// One SIGTERM, as the service manager sends it (a second one would end the daemon at once);
// the exit status.
int terminate(qm::test::ChildProcess& child, std::chrono::milliseconds limit);

}  // namespace quillmered::test
