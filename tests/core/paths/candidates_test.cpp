// Path choice, retry gaps, address filters and the candidate-set JSON.
#include <gtest/gtest.h>

#include "core/paths/candidate_set.h"
#include "core/paths/candidates.h"

namespace quillmere_net::candidates {
namespace {

using namespace std::chrono_literals;
const Instant t0 = Instant{} + 100s;

PathState valid_path(std::uint8_t last, std::optional<Duration> srtt, CandidateKind kind = CandidateKind::reflexive,
                     Duration age = 1s) {
    PathState p = PathState::fresh(SocketAddr::v4({192, 0, 2, last}, 1000), kind, t0);
    p.state = PathStatus::valid;
    p.srtt = srtt;
    p.last_ack = t0 - age;
    return p;
}

TEST(EnginePathsChoose, SwitchesOnlyForAClearlyBetterPath) {
    const Duration max_age = 75s;
    struct Case {
        const char* name;
        std::vector<PathState> paths;
        std::optional<std::uint8_t> current;
        std::optional<std::uint8_t> expected;
    };
    std::vector<Case> cases = {
        {"none eligible", {PathState::fresh(SocketAddr::v4({192, 0, 2, 1}, 1000), CandidateKind::lan, t0)}, {}, {}},
        {"no current takes best", {valid_path(1, 40ms), valid_path(2, 30ms)}, {}, 2},
        {"40 vs 30 stays", {valid_path(1, 40ms), valid_path(2, 30ms)}, 1, 1},
        {"40 vs 28 switches", {valid_path(1, 40ms), valid_path(2, 28ms)}, 1, 2},
        {"equal srtt lower preference best", {valid_path(1, 10ms, CandidateKind::reflexive), valid_path(2, 10ms, CandidateKind::lan)}, {}, 2},
        {"equal everything first in list", {valid_path(1, 10ms), valid_path(2, 10ms)}, {}, 1},
        {"equal srtt, better kind switches", {valid_path(1, 10ms, CandidateKind::peer_reflexive), valid_path(2, 10ms, CandidateKind::lan)}, 1, 2},
        {"measured 3 s beats unmeasured", {valid_path(1, std::nullopt), valid_path(2, 3s)}, {}, 2},
        {"stale current not eligible", {valid_path(1, 10ms, CandidateKind::lan, 76s)}, 1, {}},
        {"stale current replaced", {valid_path(1, 10ms, CandidateKind::lan, 76s), valid_path(2, 50ms)}, 1, 2},
    };
    for (const auto& c : cases) {
        std::optional<SocketAddr> current;
        if (c.current) current = SocketAddr::v4({192, 0, 2, *c.current}, 1000);
        auto got = choose(c.paths, current, t0, max_age);
        std::optional<SocketAddr> want;
        if (c.expected) want = SocketAddr::v4({192, 0, 2, *c.expected}, 1000);
        EXPECT_EQ(got, want) << c.name;
    }
}

TEST(EnginePathsPathState, RetryGapSrttAndProbeLimit) {
    PathState p;
    for (auto [base, unanswered, gap] : std::vector<std::tuple<Duration, std::uint32_t, Duration>>{
             {100ms, 19, 100ms}, {100ms, 20, 500ms}, {300ms, 20, 1s}, {2s, 20, 1s}, {2s, 5, 2s}}) {
        p.unanswered = unanswered;
        EXPECT_EQ(p.retry_gap(base), gap);
    }
    p.add_rtt_sample(80ms);
    EXPECT_EQ(p.srtt, 80ms);
    p.add_rtt_sample(0ms);
    EXPECT_EQ(p.srtt, 70ms);
    for (std::uint8_t i = 0; i < 17; ++i) p.remember_probe(Nonce{i}, t0);
    ASSERT_EQ(p.probes.size(), 16u);
    EXPECT_EQ(p.probes.front().nonce[0], 1);
}

TEST(EnginePathsAddresses, UsableLocalAndOverlay) {
    auto ip = [](std::string_view text) { return *parse_ip(text); };
    for (auto text : {"10.0.0.5", "192.168.1.2", "2001:db8::1", "fd00::5"}) EXPECT_TRUE(usable_local(ip(text))) << text;
    for (auto text : {"100.64.1.1", "169.254.3.4", "10.77.2.3", "127.0.0.1", "0.0.0.0", "224.0.0.1", "::", "::1",
                      "fe80::1", "ff02::1", "::ffff:10.0.0.1", "fd7a:115c:a1e0::1", "fd71:6c6d:7265::9"})
        EXPECT_FALSE(usable_local(ip(text))) << text;
    EXPECT_TRUE(is_overlay(ip("10.77.1.2")));
    EXPECT_TRUE(is_overlay(ip("::ffff:10.77.1.2")));
    EXPECT_TRUE(is_overlay(ip("fd71:6c6d:7265:1::")));
    EXPECT_FALSE(is_overlay(ip("10.78.1.2")));
    auto mapped = *parse_socket_addr("[::ffff:192.0.2.1]:4000");
    EXPECT_EQ(unmap_v4(mapped), SocketAddr::v4({192, 0, 2, 1}, 4000));
    auto six = nat64_synthesize(well_known_nat64, {192, 0, 2, 1});
    EXPECT_EQ(SocketAddr::v6_of(six, 0).ip_text(), "64:ff9b::c000:201");
    EXPECT_EQ(SocketAddr::v6_of(six, 5, 3).text(), "[64:ff9b::c000:201%3]:5");
}

TEST(EnginePathsCandidateSet, ReadsBothFormsAndDropsUnusableEntries) {
    auto parsed = CandidateSet::parse(
        R"(["10.0.0.7:47200","[::ffff:192.0.2.1]:9","224.0.0.1:5","1.2.3.4:0","no address"])");
    ASSERT_TRUE(std::holds_alternative<CandidateSet>(parsed));
    auto set = std::get<CandidateSet>(parsed);
    EXPECT_FALSE(set.nat);
    auto list = set.to_candidates();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (Candidate{SocketAddr::v4({10, 0, 0, 7}, 47200), CandidateKind::reflexive}));
    EXPECT_EQ(list[1], (Candidate{SocketAddr::v4({192, 0, 2, 1}, 9), CandidateKind::reflexive}));

    auto full = CandidateSet::parse(
        R"({"candidates":[{"addr":"192.0.2.7:4000","kind":"srflx"},{"addr":"192.0.2.8:4000","kind":"relay"},)"
        R"({"addr":"[2001:db8::1]:5","kind":"ipv6"},{"addr":"192.0.2.9:1","kind":null}],"nat":"open"})");
    ASSERT_TRUE(std::holds_alternative<CandidateSet>(full));
    auto fs = std::get<CandidateSet>(full);
    EXPECT_EQ(fs.nat, "open");
    auto kinds = fs.to_candidates();
    ASSERT_EQ(kinds.size(), 4u);
    EXPECT_EQ(kinds[0].kind, CandidateKind::reflexive);
    EXPECT_EQ(kinds[1].kind, CandidateKind::reflexive);
    EXPECT_EQ(kinds[2].kind, CandidateKind::ipv6);
    EXPECT_EQ(kinds[3].kind, CandidateKind::reflexive);

    for (auto bad : {"", "{", "42", "{\"nat\":\"open\"}", "[1]"})
        EXPECT_TRUE(std::holds_alternative<std::string>(CandidateSet::parse(bad))) << bad;
}

TEST(EnginePathsCandidateSet, WrittenSetReadsBack) {
    std::vector<Candidate> list = {{SocketAddr::v4({10, 0, 0, 1}, 1), CandidateKind::lan},
                                   {SocketAddr::v6_of({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2),
                                    CandidateKind::ipv6},
                                   {SocketAddr::v4({203, 0, 113, 5}, 3), CandidateKind::peer_reflexive}};
    auto set = CandidateSet::from_candidates(list, "address-dependent");
    EXPECT_EQ(set.to_json(),
              R"({"candidates":[{"addr":"10.0.0.1:1","kind":"lan"},{"addr":"[2001:db8::1]:2","kind":"ipv6"},)"
              R"({"addr":"203.0.113.5:3","kind":"peer-reflexive"}],"nat":"address-dependent"})");
    auto back = CandidateSet::parse(set.to_json());
    ASSERT_TRUE(std::holds_alternative<CandidateSet>(back));
    EXPECT_EQ(std::get<CandidateSet>(back).to_candidates(), list);
}

}  // namespace
}  // namespace quillmere_net::candidates
