// Bytes per second of a 64 MiB `cat` through a device console (pseudo-terminal, history, one
// consoleOutput per read to a channel that keeps up) against the same `cat` read from a bare
// forkpty in the same run. The figure is the ratio of the two rates; the aim is at least 0.5.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "bench/host/services/console/bare_forkpty.h"
#include "host/services/console/console_shell.h"
#include "tests/support/test_env.h"

namespace {

struct Fixture {
    qm::test::TempDir dir;
    std::string file = dir.file("data");
    Fixture() {
        qm::bench::writeConsoleFile(file);
        ::setenv("HOME", dir.path().c_str(), 1);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BareForkptyCat(benchmark::State& state) {
    const std::string file = fixture().file;
    for (auto _ : state) {
        const auto total = qm::bench::catFromBareForkpty(file);
        state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(total));
    }
}

// A device channel that keeps up: it only counts.
struct CountingChannel : qm::host::console::ConsoleChannel {
    std::atomic<std::size_t> bytes{0};
    void send(const qm::wire::msg::ConsoleOutput& m) override { bytes += m.data.size(); }
    void send(const qm::wire::msg::ConsoleEnded&) override {}
    void send(const qm::wire::msg::Consoles&) override {}
    std::size_t pendingSendBytes() const override { return 0; }
    std::string peerName() const override { return "bench"; }
};

void ConsoleCatToDevice(benchmark::State& state) {
    const std::string file = fixture().file;
    for (auto _ : state) {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        std::string error;
        auto channel = std::make_shared<CountingChannel>();
        auto shell = qm::host::console::ConsoleShell::start(
            qm::coding::Uuid::random(), "bench", 200, 50,
            [&](qm::host::console::ConsoleShell&, std::optional<std::int32_t>) {
                std::lock_guard guard(lock);
                done = true;
                ended.notify_all();
            },
            error, {"/bin/sh", fixture().dir.path()});
        if (!shell) {
            state.SkipWithError(error.c_str());
            return;
        }
        shell->attach(channel, 0);
        const std::string command = "exec /bin/cat " + file + "\n";
        shell->write({command.begin(), command.end()});
        std::unique_lock guard(lock);
        ended.wait(guard, [&] { return done; });
        state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(channel->bytes.load()));
    }
}

}  // namespace

BENCHMARK(BareForkptyCat)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ConsoleCatToDevice)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
