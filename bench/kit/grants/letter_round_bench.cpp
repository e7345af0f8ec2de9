// One letter round between two linked Macs whose books hold the same 500 grants and 100
// removals: the courier refreshes its book, writes a letter, seals it, the peer opens it and
// answers, and the courier settles the answer. The baseline is the bare grant book settling the
// same book through one request; the ratio of the two is the face's and the courier's cost. The
// round must check each distinct token's signature once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/grant_book_fixture.h"
#include "core/grants/token.h"
#include "core/include/quillmere_net.h"
#include "core/json/writer.h"
#include "kit/grants/grant_courier.h"

namespace {

using namespace quillmere_net::grants;
namespace kg = qm::grants;

constexpr std::uint64_t issuedAt = 1767225600;

struct Fixture {
    std::array<std::uint8_t, 32> ownerSeed{};
    std::array<std::uint8_t, 32> peerSeed{};
    Signer owner = Signer::from_seed([] { std::array<std::uint8_t, 32> s{}; s.fill(1); return s; }());
    Signer peer = Signer::from_seed([] { std::array<std::uint8_t, 32> s{}; s.fill(2); return s; }());
    Id network = [] { Id i; i.bytes.fill(0x11); return i; }();  // the fixture's network
    std::string state;
    std::string request;
    std::size_t tokens = 0;

    Fixture() {
        ownerSeed.fill(1);
        peerSeed.fill(2);
        auto book = qm::bench::signedBook(owner, issuedAt, false);
        const auto& grants = book.grants;
        const auto& removals = book.removals;
        tokens = grants.size() + removals.size();
        quillmere_net::json::Writer s;
        s.begin_object().key("network").string(network.text());
        s.key("owners").begin_array().string(owner.public_key.text()).string(peer.public_key.text()).end_array();
        s.key("grants").begin_array();
        for (const auto& t : grants) s.string(t);
        s.end_array().key("removals").begin_array();
        for (const auto& t : removals) s.string(t);
        s.end_array().end_object();
        state = s.take();
        quillmere_net::json::Writer w;
        w.begin_object().key("op").string("open").key("me").string(owner.public_key.text()).key("now").number(issuedAt + 5000);
        w.key("state").raw(state).end_object();
        request = w.take();
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

kg::Bytes bytesOf(const Key& k) { return kg::Bytes(k.bytes.begin(), k.bytes.end()); }

void BM_LetterRound(benchmark::State& state) {
    const auto& f = fixture();
    const auto now = qm::coding::Date::fromUnixSeconds(static_cast<double>(issuedAt + 5000));
    const kg::Bytes aNet(32, 0xA0), bNet(32, 0xB0);
    const kg::Bytes network(f.network.bytes.begin(), f.network.bytes.end());
    // Linked Macs that already know each other, so each keeps the other among the book's owners.
    auto savedWith = [&](const std::string& name, const Key& device, const kg::Bytes& net) {
        kg::Card card{name, bytesOf(device), net, network, true, {}, {}, now};
        return kg::GrantCourier::Saved{kg::Bytes(f.state.begin(), f.state.end()), {card}, {}, std::vector<kg::Bytes>{net}, {}};
    };
    kg::GrantCourier a(savedWith("Bravo", f.peer.public_key, bNet), bytesOf(f.owner.public_key), "Alpha", now);
    kg::GrantCourier b(savedWith("Alpha", f.owner.public_key, aNet), bytesOf(f.peer.public_key), "Bravo", now);
    const kg::Bytes aSeed(f.ownerSeed.begin(), f.ownerSeed.end()), bSeed(f.peerSeed.begin(), f.peerSeed.end());
    a.setPeers({bNet}, {bNet}, now);
    b.setPeers({aNet}, {aNet}, now);
    auto round = [&] {
        a.refresh(now);
        auto sealed = kg::sealLetter(a.letter(bNet, now), bNet, aSeed);
        auto letter = kg::openLetter(*sealed, bNet, now);
        auto answer = b.receive(*letter, aNet, now);
        auto back = kg::openLetter(*kg::sealLetter(*answer, aNet, bSeed), aNet, now);
        a.settle(*back, bNet, now);
    };
    // Both books start equal, and each side learns what the other holds.
    for (int i = 0; i < 20 && (a.hasNews(bNet) || b.hasNews(aNet)); ++i) round();
    std::uint64_t checks = 0, rounds = 0;
    for (auto _ : state) {
        const auto before = signature_checks();
        round();
        checks += signature_checks() - before;
        ++rounds;
    }
    state.counters["signature_checks_per_round"] = static_cast<double>(checks) / static_cast<double>(rounds);
    state.counters["distinct_tokens"] = static_cast<double>(f.tokens);
}
BENCHMARK(BM_LetterRound)->Unit(benchmark::kMillisecond);

// Baseline: the same book settled by one bare request.
void BM_BareSettle(benchmark::State& state) {
    const auto& f = fixture();
    std::vector<char> buffer(4 * f.request.size() + 65536);
    for (auto _ : state) benchmark::DoNotOptimize(qm_grant_book(f.request.c_str(), nullptr, buffer.data(), buffer.size()));
}
BENCHMARK(BM_BareSettle)->Unit(benchmark::kMillisecond);

}  // namespace

// The ratio of the round to the bare settle, printed after both ran.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    struct Ratio : benchmark::ConsoleReporter {
        double round = 0, bare = 0;
        void ReportRuns(const std::vector<Run>& runs) override {
            ConsoleReporter::ReportRuns(runs);
            for (const auto& r : runs) {
                if (r.benchmark_name().rfind("BM_LetterRound", 0) == 0) round = r.GetAdjustedRealTime();
                if (r.benchmark_name().rfind("BM_BareSettle", 0) == 0) bare = r.GetAdjustedRealTime();
            }
        }
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.bare > 0) std::printf("round / bare settle: %.2f\n", reporter.round / reporter.bare);
    benchmark::Shutdown();
    return 0;
}
