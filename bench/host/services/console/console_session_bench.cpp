// Bytes per second of a 64 MiB `cat` in a console that a scripted phone opened through its session
// with the host program (the host driver in its namespace: login shell, pseudo-terminal, history,
// consoleOutput records on the encrypted channel, the phone counting what arrives) against the
// same `cat` read from a bare forkpty in the same run. The aim: at least half the bare rate.
// ConsoleVsBareForkpty runs the two in turns and prints the median ratio (QM_BENCH_ROUNDS rounds,
// default 5).
// Needs root (network namespaces); skipped with the reason otherwise.
#include <benchmark/benchmark.h>

#include "bench/host/services/console/bare_forkpty.h"
#include "bench/support/interleaved.h"
#include "bench/support/host_program.h"
#include "kit/coding/base64.h"
#include "kit/coding/uuid.h"

namespace {

struct ConsoleSession {
    qm::test::TempDir dir;
    std::string file = dir.file("data");
    qm::bench::HostProgram host{"Bench", "console"};
    ConsoleSession() {
        qm::bench::writeConsoleFile(file);
        if (host.problem.empty()) host.phone->command({{"op", "countConsole"}});
    }
};

ConsoleSession& session() {
    static ConsoleSession s;
    return s;
}

nlohmann::json sendMessage(const std::string& kind, nlohmann::json body) {
    return {{"op", "send"}, {"message", {{kind, std::move(body)}}}};
}

void BareForkptyCat(benchmark::State& state) {
    const std::string file = session().file;
    for (auto _ : state) {
        const auto total = qm::bench::catFromBareForkpty(file);
        state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(total));
    }
}

using Clock = std::chrono::steady_clock;

// One `cat` through a console the scripted phone opened; the bytes that arrived.
std::uint64_t catToScriptedPhone(ConsoleSession& s) {
    const std::string id = qm::coding::Uuid::random().text();
    const std::string command = "exec cat " + s.file + "\n";
    s.host.phone->command(sendMessage("consoleOpen", {{"id", id}, {"cols", 200}, {"rows", 50}, {"received", 0}}));
    s.host.phone->command(sendMessage(
        "consoleInput", {{"id", id}, {"_1", qm::coding::base64Encode(std::vector<std::uint8_t>(command.begin(), command.end()))}}));
    const auto counted = s.host.phone->await("consoleCounted", "", std::chrono::minutes(5));
    return counted ? counted->value("bytes", std::uint64_t(0)) : 0;
}

void ConsoleCatToScriptedPhone(benchmark::State& state) {
    auto& s = session();
    if (!s.host.problem.empty()) {
        state.SkipWithError(s.host.problem.c_str());
        return;
    }
    for (auto _ : state) {
        const std::uint64_t bytes = catToScriptedPhone(s);
        if (bytes < qm::bench::consoleFileBytes) {
            state.SkipWithError("the console ended before the whole file arrived");
            return;
        }
        state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(bytes));
    }
}

// The figure that holds on a shared machine: the bare forkpty and the phone's console in turns.
void ConsoleVsBareForkpty(benchmark::State& state) {
    auto& s = session();
    if (!s.host.problem.empty()) return state.SkipWithError(s.host.problem.c_str());
    const auto rate = [](std::uint64_t bytes, Clock::time_point start) {
        return double(bytes) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        qm::bench::interleave(
            state, "console to a phone / bare forkpty", "MBps", qm::bench::interleavedRounds(5),
            [&](std::string&) -> std::optional<double> {
                const auto start = Clock::now();
                return rate(qm::bench::catFromBareForkpty(s.file), start);
            },
            [&](std::string& error) -> std::optional<double> {
                const auto start = Clock::now();
                const std::uint64_t bytes = catToScriptedPhone(s);
                if (bytes < qm::bench::consoleFileBytes) {
                    error = "the console ended before the whole file arrived";
                    return std::nullopt;
                }
                return rate(bytes, start);
            });
    }
}

}  // namespace

BENCHMARK(BareForkptyCat)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ConsoleCatToScriptedPhone)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ConsoleVsBareForkpty)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
