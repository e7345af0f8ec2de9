// A link between two network namespaces that behaves like the networks people use away from home:
// a delay each way with jitter, random loss or loss in bursts, a capacity, and a blackout on
// demand. This kernel has no netem, so the shaping is done in user space: each side's veth ends in
// a bridge in a namespace of the link's own, joined by a tap to a vde_switch hub on one side and
// by a wirefilter between that switch and a tap on the other side. Changes while it runs (a
// capacity drop, a lift's blackout) go through wirefilter's management socket.
// Used from the test's thread; destroying it ends the switch and the filter with their namespace.
#pragma once

#include "tests/support/test_env.h"

#include <memory>
#include <string>
#include <utility>

namespace qm::test {

struct LinkProfile {
    std::string name;
    int delay_ms = 0;           // each way
    int jitter_ms = 0;          // each way, ± (packets keep their order)
    double loss_percent = 0;    // each way
    int loss_burst = 0;         // mean length of a run of lost packets; 0: losses are independent
    long bytes_per_second = 0;  // each way; 0: as fast as the filter goes
};

// The profiles named after the networks people have (round trips and capacities as a person
// meets them; each way is half the round trip).
LinkProfile home_wifi();    // 5 ms round trip, 0.1 % loss, 50 Mbit/s
LinkProfile mobile();       // 60 ms ± 10 ms round trip, 1 % loss, 10 Mbit/s
LinkProfile poor_mobile();  // 150 ms ± 30 ms round trip, 3 % loss in bursts, 3 Mbit/s

class ShapedLink {
public:
    // Joins `a` (address `a_cidr`, e.g. "198.51.100.1/24") and `b` (`b_cidr`) through the shaping.
    ShapedLink(const NetNamespace& a, const std::string& a_cidr, const NetNamespace& b, const std::string& b_cidr,
               const LinkProfile& profile);
    ShapedLink(const ShapedLink&) = delete;
    ShapedLink& operator=(const ShapedLink&) = delete;
    ~ShapedLink();

    bool ok() const { return ok_; }
    // Why the link could not be made ("" when it was).
    const std::string& problem() const { return problem_; }
    const LinkProfile& profile() const { return profile_; }

    // Every packet lost both ways until `blackout(false)`, as in a lift.
    bool blackout(bool on);
    // The capacity each way from now on.
    bool set_capacity(long bytes_per_second);
    // The round trip as `ping` measures it from `a` to `b_address` now (median of a few), in ms;
    // a negative value when no answer came.
    double round_trip_ms(const std::string& b_address) const;
    // Packets waiting in the filter's queues now, toward `b` and toward `a`; -1 when it can't say.
    std::pair<int, int> queued_packets();

private:
    bool command(const std::string& line);

    const NetNamespace& a_;
    std::unique_ptr<NetNamespace> middle_;
    TempDir state_;
    ChildProcess filter_;
    LinkProfile profile_;
    bool ok_ = false;
    std::string problem_;
};

// Why the shaped link can't be made here ("" when it can): root, namespaces and the programs.
std::string shaped_link_unavailable_reason();

}  // namespace qm::test
