// This computer's own sshd for end-to-end tests and benchmarks: a real sshd in the host's network
// namespace, on 127.0.0.1 and the host's local address, reading the keys from the driver's home;
// and the scripted phone joined to the host's mesh port 22 from the "wan" side.
#pragma once

#include "tests/host/server/sessions/host_e2e_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qm::test {

// The real sshd in the host's namespace reads the keys from the driver's home.
class Sshd {
public:
    Sshd(const HostNetwork& net, const TempDir& dir) {
        std::string config = "Port 22\nListenAddress 127.0.0.1\nListenAddress " + hostAddress + "\n";
        for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
            const std::string path = std::string("/etc/ssh/ssh_host_") + type + "_key";
            if (std::filesystem::exists(path)) config += "HostKey " + path + "\n";
        }
        config += "AuthorizedKeysFile " + (std::filesystem::path(net.home.path()) / ".ssh/authorized_keys").string() +
                  "\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                  "PermitRootLogin prohibit-password\nUsePAM no\nPidFile none\n";
        const auto configFile = dir.file("sshd_config");
        std::ofstream(configFile) << config;
        const auto empty = dir.file("empty");
        std::ofstream(empty) << "";
        // The login runs the user's shell, which reads the user's start-up files: in this mount
        // namespace they are empty, so nothing of the machine's own set-up runs.
        const std::string script = "for f in .bashrc .profile .bash_profile .bash_login; do p=~root/$f; [ -f $p ] && "
                                   "mount --bind " + empty + " $p; done; mkdir -p /run/sshd; exec /usr/sbin/sshd -D -e -f " +
                                   configFile;
        process_ = net.host.spawn({"bash", "-c", script}, dir.file("sshd.log"));
        ready = net.host
                    .shell("bash -c 'for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/22) 2>/dev/null && exit 0; "
                           "sleep 0.1; done; exit 1'")
                    .exit_status == 0;
    }
    std::string log() const { return process_.log(); }

    bool ready = false;

private:
    ChildProcess process_;
};

// The phone away from home (the "wan" side): standard input and output joined to one stream of
// its own node to the host's mesh port 22.
inline std::string bridgeCommand(const std::string& seed, const std::string& hostKey) {
    return phonePath + " --bridge " + seed + " 203.0.113.1 47021 " + hostKey + " 22";
}

}  // namespace qm::test
