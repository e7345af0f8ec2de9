// Bytes per second of `scp` of 256 MiB from a phone away from home to this computer's sshd through
// the session network's SSH relay (the scripted phone's bridge as ssh's ProxyCommand, mesh port 22,
// the relay to sshd at the host's local address) against `scp` of the same file to the same sshd
// over loopback, in the same run. Needs root (network namespaces) and sshd; skipped otherwise.
#include <benchmark/benchmark.h>

#include "bench/support/host_program.h"
#include "tests/host/wiring/sshd_fixture.h"

#include <sys/stat.h>

namespace {

constexpr std::int64_t fileBytes = 256ll << 20;

struct SshSession {
    qm::test::TempDir dir;
    qm::bench::HostProgram host{"Bench", "console"};
    std::unique_ptr<qm::test::Sshd> sshd;
    std::string key = dir.file("key"), file = dir.file("data"), bridge, problem;

    SshSession() {
        problem = host.problem;
        if (!problem.empty()) return;
        for (const char* program : {"sshd", "scp", "ssh-keygen"}) {
            if (!qm::test::find_program(program)) problem = std::string("needs ") + program;
        }
        if (!problem.empty()) return;
        sshd = std::make_unique<qm::test::Sshd>(*host.net, dir);
        if (!sshd->ready) {
            problem = "sshd did not start: " + sshd->log();
            return;
        }
        qm::test::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
        const auto folder = std::filesystem::path(host.net->home.path()) / ".ssh";
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        std::filesystem::copy_file(key + ".pub", folder / "authorized_keys");
        qm::test::shell("head -c " + std::to_string(fileBytes) + " /dev/urandom > " + file);
        const auto hostKey = qm::test::hostKeyOf(*host.phone);
        if (hostKey.size() != 64) {
            problem = "no host key from the phone";
            return;
        }
        bridge = qm::test::bridgeCommand(host.seed, hostKey);
    }

    std::string scp(const std::string& options, const std::string& to) const {
        // -O: the scp protocol itself (the test sshd offers no sftp subsystem).
        return "scp -O -q -i " + key +
               " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR " + options +
               " " + file + " " + to + ":/dev/null 2>&1";
    }
};

SshSession& session() {
    static SshSession s;
    return s;
}

void timeScp(benchmark::State& state, const qm::test::NetNamespace& where, const std::string& command) {
    auto& s = session();
    if (!s.problem.empty()) {
        state.SkipWithError(s.problem.c_str());
        return;
    }
    for (auto _ : state) {
        const auto result = where.shell(command, std::chrono::minutes(10));
        if (result.exit_status != 0) {
            state.SkipWithError(("scp failed: " + result.output).c_str());
            return;
        }
        state.SetBytesProcessed(state.bytes_processed() + fileBytes);
    }
}

void ScpOverLoopback(benchmark::State& state) {
    auto& s = session();
    if (s.problem.empty()) timeScp(state, s.host.net->host, s.scp("", "root@127.0.0.1"));
    else state.SkipWithError(s.problem.c_str());
}

void ScpThroughTheMeshRelay(benchmark::State& state) {
    auto& s = session();
    if (s.problem.empty()) timeScp(state, s.host.net->wan, s.scp("-o ProxyCommand='" + s.bridge + "'", "root@mac.quillmere"));
    else state.SkipWithError(s.problem.c_str());
}

}  // namespace

BENCHMARK(ScpOverLoopback)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ScpThroughTheMeshRelay)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
