// Settling a grant book of 500 grants and 100 removals through one request. The figure we
// watch is signature verifications per request, which must equal the number of distinct
// tokens; the baseline verifies each of those tokens once, bare.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/grants/call.h"
#include "core/grants/token.h"
#include "bench/support/grant_book_fixture.h"
#include "core/json/writer.h"

namespace {

using namespace quillmere_net::grants;

// Builds one signed grant book and serialises it into a single JSON request, which both benchmarks
// share through fixture(). One benchmark settles the whole request and counts the signature checks
// it causes; the other reads the same tokens one by one. The token lists are kept beside the
// request so that both work on identical input.
struct Fixture {
    // Fixed fill bytes give the same seed, device and network on each run; these initialisers run
    // before the constructor body that uses them.
    Signer owner = Signer::from_seed([] { std::array<std::uint8_t, 32> s{}; s.fill(1); return s; }());
    Key device = [] { Key k; k.bytes.fill(3); return k; }();
    Id network = [] { Id i; i.bytes.fill(0x11); return i; }();
    std::vector<std::string> grants;
    std::vector<std::string> removals;
    std::string request;

    Fixture() {
        auto book = qm::bench::signedBook(owner, 1000, true);
        grants = std::move(book.grants);
        removals = std::move(book.removals);
        quillmere_net::json::Writer w;
        w.begin_object().key("op").string("open").key("me").string(device.text()).key("now").number(5000);
        w.key("state").begin_object().key("network").string(network.text());
        w.key("owners").begin_array().string(owner.public_key.text()).end_array();
        w.key("grants").begin_array();
        for (const auto& t : grants) w.string(t);
        w.end_array().key("removals").begin_array();
        for (const auto& t : removals) w.string(t);
        // Closes the removals array, then "state", then the outer object.
        w.end_array().end_object().end_object();
        request = w.take();
    }
};

// Built on the first call and reused; both benchmarks call it before their loops, so signing and
// serialising stay untimed.
const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void BM_SettleBookRequest(benchmark::State& state) {
    const auto& f = fixture();
    std::uint64_t checks = 0;
    std::uint64_t requests = 0;
    for (auto _ : state) {
        // The counter is a running total, so only the difference across the call belongs to this
        // request.
        auto before = signature_checks();
        auto answer = quillmere_net::grant_book::call(f.request, std::nullopt);
        checks += signature_checks() - before;
        ++requests;
        benchmark::DoNotOptimize(answer);
    }
    // An average: 1800 checks over 3 requests would give 600.
    state.counters["verifications_per_request"] = static_cast<double>(checks) / static_cast<double>(requests);
    // Adds the list sizes without removing duplicates, so it relies on no token appearing twice.
    state.counters["distinct_tokens"] = static_cast<double>(f.grants.size() + f.removals.size());
}
BENCHMARK(BM_SettleBookRequest)->Unit(benchmark::kMillisecond);

// Baseline: every distinct token read and verified once.
void BM_VerifyEachTokenOnce(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        for (const auto& t : f.grants) benchmark::DoNotOptimize(read(t));
        for (const auto& t : f.removals) benchmark::DoNotOptimize(read(t));
    }
}
BENCHMARK(BM_VerifyEachTokenOnce)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
