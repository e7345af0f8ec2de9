// The road to a phone away from home in the glass-to-glass bench: the phone in a namespace "away"
// of its own behind a shaped link (tests/support/shaped_link.h) with a named profile and what
// happens on it while a path is measured (a capacity drop, a lift's blackout), reached one of three
// ways: straight to the host's listener, over the host's private network (the phone's own node,
// the session in a stream inside it) or through this tree's relay service in a third namespace
// (the shaped link then joins the phone and the relay; the host reaches the relay over a plain
// link, as a home's broadband). The bare pipelines cross the same link in a TCP connection of
// their own (LinkCarrier). Used from the bench's main thread; the events run on a thread of their
// own while a measurement lasts.
#pragma once

#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "tests/support/shaped_link.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {
struct HostRelay;
class PhoneDaemon;
}

namespace qm::bench::glass {

enum class RoadPath { direct, privateNetwork, tunnel, relay };
std::optional<RoadPath> roadPathNamed(const std::string& name);
const char* roadPathName(RoadPath path);

// A profile and its events, in seconds from the start of each measurement.
struct RoadPlan {
    std::string name;  // home_wifi, mobile, poor_mobile, capacity_drop, lift
    qm::test::LinkProfile profile;
    double dropAt = -1, restoreAt = -1;  // capacity_drop: down to `dropTo`, then back
    long dropTo = 0;                     // bytes a second
    double blackoutAt = -1, blackoutFor = 0;
    // The shortest measurement that holds the events.
    std::chrono::seconds shortest{0};
};
std::optional<RoadPlan> roadPlanNamed(const std::string& name);

// Encoded pictures from the link's host side to the phone's side in a TCP connection of their
// own: each unit framed by its length, written by a thread of the carrier's so the encoder never
// waits on the road, read on the far side by another and handed to `deliver`.
class LinkCarrier {
public:
    using Deliver = std::function<void(const std::uint8_t*, std::size_t)>;
    LinkCarrier(const qm::test::NetNamespace& from, const qm::test::NetNamespace& to, const std::string& toAddress,
                Deliver deliver);
    ~LinkCarrier();
    LinkCarrier(const LinkCarrier&) = delete;
    LinkCarrier& operator=(const LinkCarrier&) = delete;
    bool ok() const { return sender_ >= 0 && receiver_ >= 0; }
    void send(const std::uint8_t* data, std::size_t size);
    // Nothing more is delivered once this returns.
    void stop();

private:
    void write();
    void read();

    Deliver deliver_;
    int sender_ = -1, receiver_ = -1;
    std::mutex mutex_;
    std::condition_variable more_;
    std::deque<std::vector<std::uint8_t>> queue_;
    bool stopping_ = false;
    std::atomic<bool> delivering_{true};
    std::mutex deliverMutex_;
    std::thread writer_, reader_;
};

class AwayRoad {
public:
    AwayRoad(RoadPath path, RoadPlan plan);
    ~AwayRoad();
    AwayRoad(const AwayRoad&) = delete;
    AwayRoad& operator=(const AwayRoad&) = delete;

    // Before the host's driver starts: the namespaces, the link, the relay and the host's
    // settings for it; "" when all is in place.
    std::string build(qm::test::HostNetwork& net);
    // What the host's driver needs in its environment for this road.
    const std::vector<std::string>& driverEnvironment() const { return driverEnvironment_; }

    // The permissions the phone is paired with for this road (`asked`, or the driver's default
    // ones when that is empty), and what the road does in that first session at home before it
    // ends ("" when all went well): on the tunnel, the phone's daemon joins the host's network.
    std::string pairingPermissions(const std::string& asked) const;
    std::string atHome(qm::test::LineProcess& driver, qm::test::Phone& home);

    // The paired phone (its seed; the host's identity key, hexadecimal, as its pairing reported
    // it) comes in from away on this road; the phone answers the host's pings itself. "" when its
    // session is welcomed; `driver` is moved on meanwhile (the relay's rooms follow its clock).
    std::string comeIn(qm::test::HostNetwork& net, qm::test::LineProcess& driver, const std::string& seed,
                       const std::string& hostKey, std::unique_ptr<qm::test::Phone>& phone);

    // The link back to its profile, then the plan's events from now until stopEvents().
    void startEvents();
    void stopEvents();

    // A carrier over the link for a bare pipeline's pictures.
    std::unique_ptr<LinkCarrier> carrier(LinkCarrier::Deliver deliver) const;
    // What the kernel's TCP carries over the link in `seconds` (bits a second), for the
    // bitrate a fixed choice fits.
    double kernelTcpBitsPerSecond(std::chrono::seconds seconds) const;
    // Seconds the kernel's TCP takes to carry `bytes` over the link, to the phone or from it;
    // `inTunnel`: between the two daemons' private addresses (the tunnel only).
    double kernelTcpSeconds(std::size_t bytes, bool toPhone, bool inTunnel = false) const;
    double roundTripMs() const;

    RoadPath path() const { return path_; }
    const RoadPlan& plan() const { return plan_; }

    // On the private path, the phone asks for its video as datagrams (set before comeIn).
    bool videoDatagrams = false;

private:
    RoadPath path_;
    RoadPlan plan_;
    std::unique_ptr<qm::test::NetNamespace> away_, relayNamespace_;
    std::unique_ptr<qm::test::ShapedLink> link_;
    std::unique_ptr<qm::test::TempDir> relayDir_;
    std::unique_ptr<qm::test::HostRelay> relay_;
    std::unique_ptr<qm::test::ChildProcess> hostDaemon_;
    std::unique_ptr<qm::test::PhoneDaemon> phoneDaemon_;
    const qm::test::NetNamespace* hostSide_ = nullptr;  // the link's end the pictures leave from
    const qm::test::NetNamespace* hostNet_ = nullptr;   // the host's own namespace
    std::vector<std::string> driverEnvironment_, phoneEnvironment_;
    std::thread events_, trace_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

}  // namespace qm::bench::glass
