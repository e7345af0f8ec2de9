/*
 * Builds a small network of Linux namespaces in which a phone reaches a host over a shaped link,
 * directly, through a private network, through a tunnel or through a relay. AwayRoad::build has to
 * come first, since the other steps use the namespaces, link and daemons it makes; for the tunnel,
 * atHome then joins the phone before comeIn connects it. startEvents plays the plan's capacity
 * changes and blackouts on a thread of its own, and stopEvents ends them and restores the link.
 * LinkCarrier and the kernelTcp measurements send plain TCP across the same link, on sockets from
 * socketPair. Most steps report failure as a text, with an empty string for success.
 */
#include "bench/host/glass_to_glass/away_road.h"

#include "kit/channel/identity_store.h"
#include "kit/relay/desktop_relay_transport.h"
#include "platform/secret_store/file_secret_store.h"
#include "tests/host/wiring/host_relay.h"
#include "tests/host/wiring/phone_daemon.h"
#include "tests/tools/peer_setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qm::bench::glass {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qm::test::json;

constexpr const char* linkNear = "198.51.100.1";  // the host's end of the shaped link, or the relay's
constexpr const char* linkPhone = "198.51.100.2";

sockaddr_in addressOf(const std::string& text, std::uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, text.c_str(), &at.sin_addr);
    return at;
}

// The established TCP connections of `where` that carried more than a megabyte, one line each:
// the congestion control, bytes queued (unsent and in flight), unsent, congestion window, BBR's
// bandwidth estimate, pacing rate, smoothed round trip, segments resent so far, acknowledged.
std::string busySockets(const qm::test::NetNamespace& where) {
    // `-i` adds an indented line of TCP details under each socket's own line, `-n` keeps addresses
    // numeric and `-H` drops the heading, so the output is pairs of lines.
    const auto listed = where.run({"ss", "-tinH", "state", "established"}, 5s);
    std::istringstream lines(listed.output);
    std::string line, header, text;
    // Reads one `name:value` item, up to a slash or space: from ` rtt:52.3/4.1 ` it takes `52.3`.
    // The leading space keeps `rtt` from matching inside `minrtt`. A missing item reads as "0",
    // and an item at the end of the line works too, because substr clamps the length.
    const auto field = [](const std::string& info, const std::string& name) -> std::string {
        const auto at = info.find(" " + name + ":");
        if (at == std::string::npos) return "0";
        const auto from = at + name.size() + 2;
        return info.substr(from, info.find_first_of(" /", from) - from);
    };
    while (std::getline(lines, line)) {
        // A line that isn't indented names the socket. It is kept until the details that follow
        // have shown whether the socket is busy.
        if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
            header = line;
            continue;
        }
        const auto acked = field(line, "bytes_acked");
        // A socket whose details lack `bytes_acked` reads as 0 and is passed over here as well.
        if (std::atoll(acked.c_str()) < 1'000'000) continue;
        std::istringstream columns(header);
        std::string queuedIn, queuedOut, local, peer;
        // Filtering on a single state makes ss leave out the state column, so the receive queue
        // comes first.
        columns >> queuedIn >> queuedOut >> local >> peer;
        // The congestion control's name and, for BBR, its bandwidth estimate; the sender's
        // pacing rate and the segments it resent so far.
        std::string control = "?";
        // The spaces put around the line let a name match at either end of it, and only as a whole
        // word, so `bbr:(bw:` doesn't count as the name.
        for (const char* name : {"bbr", "cubic", "reno"})
            if ((" " + line + " ").find(std::string(" ") + name + " ") != std::string::npos) control = name;
        // The pacing rate follows its name after a space, not a colon, so `field` can't read it;
        // 13 is the length of ` pacing_rate ` with both spaces.
        const auto pacing = line.find(" pacing_rate ");
        const auto estimate = line.find("bbr:(bw:");
        const std::string bw =
            estimate == std::string::npos ? "" : " bw " + line.substr(estimate + 8, line.find_first_of(",)", estimate + 8) - estimate - 8);
        // The item has the form `retrans:1/12`, segments now outstanding and then the total; the
        // part after the slash, 12, is reported.
        const auto resent = line.find(" retrans:");
        const auto slash = resent == std::string::npos ? resent : line.find('/', resent);
        text += " [" + local + " " + control + " q " + queuedOut + " notsent " + field(line, "notsent") + " cwnd " +
                field(line, "cwnd") + bw + " pacing " + (pacing == std::string::npos ? "0" : line.substr(pacing + 13, line.find(' ', pacing + 13) - pacing - 13)) + " rtt " + field(line, "rtt") +
                " resent " + (slash == std::string::npos ? "0" : line.substr(slash + 1, line.find(' ', slash) - slash - 1)) +
                " acked " + acked + "]";
    }
    return text;
}

// A connected pair of TCP sockets, `from`'s end connecting to `to`'s at `toAddress`; {-1, -1}
// when it can't be made.
std::pair<int, int> socketPair(const qm::test::NetNamespace& from, const qm::test::NetNamespace& to,
                               const std::string& toAddress) {
    int listener = -1, near = -1;
    // A thread enters a namespace for itself alone, while a socket stays in the namespace it was
    // created in. So each end is made on a short-lived thread, and the descriptors can then be
    // used from any thread without the caller changing namespace.
    std::thread([&] {
        qm::test::EnterNamespace inside(to);
        if (!inside.ok()) return;
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel choose a free port; getsockname reads it back below for the
        // connecting end.
        auto at = addressOf(toAddress, 0);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0) {
            ::close(listener);
            listener = -1;
        }
    }).join();
    if (listener < 0) return {-1, -1};
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
    std::thread([&] {
        qm::test::EnterNamespace inside(from);
        if (!inside.ok()) return;
        near = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto at = addressOf(toAddress, ntohs(bound.sin_port));
        if (::connect(near, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            ::close(near);
            near = -1;
        }
    }).join();
    // The kernel completes the connection in the listen backlog, which is why connect could return
    // before this accept. With a failed connect nothing would be waiting and accept would block,
    // so it is skipped.
    const int far = near >= 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    if (far < 0) {
        if (near >= 0) ::close(near);
        return {-1, -1};
    }
    // The connecting end comes first; the callers below all write to it and read from the second.
    return {near, far};
}

// send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return; without it SIGPIPE would end the whole process by default.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    for (std::size_t sent = 0; sent < size;) {
        const auto n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += std::size_t(n);
    }
    return true;
}

// Fills the buffer completely or fails. A peer that closes halfway gives false as well, so a
// cut-off unit is not mistaken for a whole one.
bool readAll(int fd, std::uint8_t* data, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
        const auto n = ::recv(fd, data + got, size - got, 0);
        if (n <= 0) return false;
        got += std::size_t(n);
    }
    return true;
}

}  // namespace

// The inverse of roadPathName for these four words. The match is exact, and anything else gives
// nullopt.
std::optional<RoadPath> roadPathNamed(const std::string& name) {
    if (name == "direct") return RoadPath::direct;
    if (name == "private") return RoadPath::privateNetwork;
    if (name == "tunnel") return RoadPath::tunnel;
    if (name == "relay") return RoadPath::relay;
    return std::nullopt;
}

const char* roadPathName(RoadPath path) {
    switch (path) {
        case RoadPath::direct: return "direct";
        case RoadPath::privateNetwork: return "private";
        case RoadPath::tunnel: return "tunnel";
        case RoadPath::relay: return "relay";
    }
    return "?";
}

// Times in a plan are seconds from startEvents, and a negative one means that step is left out.
std::optional<RoadPlan> roadPlanNamed(const std::string& name) {
    RoadPlan plan;
    plan.name = name;
    if (name == "home_wifi") {
        plan.profile = qm::test::home_wifi();
    } else if (name == "mobile") {
        plan.profile = qm::test::mobile();
    } else if (name == "poor_mobile") {
        plan.profile = qm::test::poor_mobile();
    } else if (name == "capacity_drop") {
        plan.profile = qm::test::mobile();
        plan.dropAt = 10;
        plan.restoreAt = 30;
        // Link capacities are in bytes per second: 3,000,000 bits / 8 = 375,000. The drop lasts
        // from 10 s to 30 s, and the shortest run of 36 s leaves 6 s to watch the recovery.
        plan.dropTo = 3'000'000 / 8;
        plan.shortest = 36s;
    } else if (name == "lift") {
        plan.profile = qm::test::mobile();
        // The link is dead from 8 s to 11 s, so a run of 16 s still shows 5 s after it returns.
        plan.blackoutAt = 8;
        plan.blackoutFor = 3;
        plan.shortest = 16s;
    } else {
        return std::nullopt;
    }
    return plan;
}

LinkCarrier::LinkCarrier(const qm::test::NetNamespace& from, const qm::test::NetNamespace& to,
                         const std::string& toAddress, Deliver deliver)
    : deliver_(std::move(deliver)) {
    std::tie(sender_, receiver_) = socketPair(from, to, toAddress);
    // Without a socket pair neither thread starts, and both the destructor and stop cope with that
    // state.
    if (!ok()) return;
    // Without this, Nagle's algorithm could hold back a small unit until earlier data is
    // acknowledged, adding a round trip to the delay being measured.
    const int on = 1;
    ::setsockopt(sender_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    writer_ = std::thread([this] { write(); });
    reader_ = std::thread([this] { read(); });
}

LinkCarrier::~LinkCarrier() {
    // The threads must have been joined before the descriptors are closed, or one could go on
    // using a number the system has already given to another file.
    stop();
    if (sender_ >= 0) ::close(sender_);
    if (receiver_ >= 0) ::close(receiver_);
}

// Puts a four-byte big-endian length before the data, since TCP keeps no message boundaries: 1200
// bytes start with 0, 0, 4, 176. The unit is copied and queued, so the caller neither waits for
// the link nor has to keep `data`.
void LinkCarrier::send(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> unit(size + 4);
    unit[0] = std::uint8_t(size >> 24);
    unit[1] = std::uint8_t(size >> 16);
    unit[2] = std::uint8_t(size >> 8);
    unit[3] = std::uint8_t(size);
    std::copy(data, data + size, unit.begin() + 4);
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(unit));
    }
    more_.notify_one();
}

// Can be called more than once, as the destructor does after an explicit stop. It must not be
// called from the deliver callback, which runs on the reader thread that is joined here. Units
// still queued are dropped.
void LinkCarrier::stop() {
    {
        // Taking this mutex waits for a delivery in progress. Once the flag is down no further one
        // begins, so what the callback refers to may go away after stop returns.
        std::lock_guard lock(deliverMutex_);
        delivering_ = false;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    more_.notify_one();
    // The threads may be blocked in send or recv, where the condition variable can't reach them;
    // shutting the sockets down makes those calls return.
    if (sender_ >= 0) ::shutdown(sender_, SHUT_RDWR);
    if (receiver_ >= 0) ::shutdown(receiver_, SHUT_RDWR);
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
}

void LinkCarrier::write() {
    std::unique_lock lock(mutex_);
    for (;;) {
        more_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Checked before the queue, so a stop wins over units that are still waiting.
        if (stopping_) return;
        auto unit = std::move(queue_.front());
        queue_.pop_front();
        // The socket write can block for as long as the link is full. Holding the lock through it
        // would make send wait for the link too.
        lock.unlock();
        if (!writeAll(sender_, unit.data(), unit.size())) return;
        lock.lock();
    }
}

void LinkCarrier::read() {
    std::vector<std::uint8_t> unit;
    std::uint8_t length[4];
    while (readAll(receiver_, length, 4)) {
        // Each byte is widened before the shift, because a first byte of 128 or more shifted by 24
        // would not fit a 32-bit int. A length of zero is valid and delivers an empty unit.
        unit.resize(std::size_t(length[0]) << 24 | std::size_t(length[1]) << 16 | std::size_t(length[2]) << 8 | length[3]);
        if (!readAll(receiver_, unit.data(), unit.size())) return;
        // Held during the callback, which is what lets stop wait for it to finish.
        std::lock_guard lock(deliverMutex_);
        if (delivering_) deliver_(unit.data(), unit.size());
    }
}

AwayRoad::AwayRoad(RoadPath path, RoadPlan plan) : path_(path), plan_(std::move(plan)) {}

// The event and trace threads use link_ and the namespaces, so they have to end before the members
// are destroyed.
AwayRoad::~AwayRoad() { stopEvents(); }

// Returns the reason for a failure, or an empty string. The road keeps pointers to net.host, so
// `net` has to outlive it.
std::string AwayRoad::build(qm::test::HostNetwork& net) {
    away_ = std::make_unique<qm::test::NetNamespace>("a");
    if (!away_->ok()) return "the phone's namespace could not be made";
    if (auto reason = qm::test::shaped_link_unavailable_reason(); !reason.empty()) return reason;
    // hostSide_ is the near end of the shaped link and hostNet_ the host itself. They differ on
    // the relay path alone, where hostSide_ moves to the relay's namespace below.
    hostSide_ = &net.host;
    hostNet_ = &net.host;
    if (path_ == RoadPath::relay) {
        // The relay's own namespace: the shaped link to the phone, a plain one to the host.
        relayNamespace_ = std::make_unique<qm::test::NetNamespace>("r");
        if (!relayNamespace_->ok()) return "the relay's namespace could not be made";
        if (!qm::test::connect_namespaces(net.host, "10.77.0.1/30", *relayNamespace_, "10.77.0.2/30").ok)
            return "the host's link to the relay could not be made";
        hostSide_ = relayNamespace_.get();
    }
    // QM_GLASS_CC=NAME: every namespace of the road sends with that congestion control (the
    // kernel's default otherwise, which new namespaces take from the machine's).
    if (const char* control = std::getenv("QM_GLASS_CC"); control && *control) {
        // This runs before the daemons, the relay and the phone start, because a TCP socket takes
        // its congestion control from the namespace when it is created.
        for (const auto* where : {&net.host, away_.get(), relayNamespace_.get()}) {
            // The relay's namespace exists on the relay path alone.
            if (!where) continue;
            const auto set = where->run({"sysctl", "-q", "-w", std::string("net.ipv4.tcp_congestion_control=") + control});
            if (set.exit_status != 0) return "QM_GLASS_CC: " + set.output;
        }
    }
    link_ = std::make_unique<qm::test::ShapedLink>(*hostSide_, std::string(linkNear) + "/24", *away_,
                                                   std::string(linkPhone) + "/24", plan_.profile);
    if (!link_->ok()) return "the shaped link: " + link_->problem();
    if (path_ == RoadPath::tunnel) {
        // The host's quillmered in its namespace, the phone's in the phone's; they join at home.
        net.useOwnDaemon();
        // Its names go to a hosts file of its own: the host's namespace may end before it does.
        hostDaemon_ = std::make_unique<qm::test::ChildProcess>(
            net.host.spawn({qm::test::daemonPath, "--dir", net.serviceFolder(), "--hosts", net.serviceFolder() + "/hosts"},
                           net.home.path() + "/daemon.log"));
        // The status file is taken as the sign that the daemon is up. If it hasn't appeared in 8
        // s, the daemon's log becomes part of the reason.
        if (!qm::test::within(8s, [&] { return std::filesystem::exists(net.serviceFolder() + "/status.json"); }))
            return "the host's quillmered did not start: " + qm::test::readAll(net.home.path() + "/daemon.log");
        phoneDaemon_ = std::make_unique<qm::test::PhoneDaemon>();
        return phoneDaemon_->start(*away_);
    }
    if (path_ != RoadPath::relay) return "";
    // On this path the host has no interface in the shaped link's subnet, so it needs a route
    // through the relay's namespace to reach the relay at linkNear.
    const auto route = net.host.run({"ip", "route", "add", "198.51.100.0/24", "via", "10.77.0.2"});
    if (route.exit_status != 0) return "no route to the relay: " + route.output;
    relayDir_ = std::make_unique<qm::test::TempDir>();
    relay_ = std::make_unique<qm::test::HostRelay>(*relayNamespace_, relayDir_->path(), linkNear);
    if (!relay_->problem.empty()) return "the relay did not start: " + relay_->problem;
    {
        settings::SettingsStore store(std::filesystem::path(net.home.path()) / ".config/quillmere/defaults.json",
                                      settings::SettingsStore::Sharing::lockedFile);
        store.set("hostedRelayAllowed", true);
        store.set("remoteAccessEnabled", true);
    }
    // The driver and the phone need the same relay address and the same CA file to meet there;
    // comeIn hands the phone its copy through `env`.
    driverEnvironment_ = {"QUILLMERE_RELAY_BASE=" + relay_->base, "QUILLMERE_RELAY_CA_FILE=" + relay_->pki.ca_file};
    phoneEnvironment_ = driverEnvironment_;
    return "";
}

// The tunnel needs one more permission than was asked for. An empty request is written out as a
// full list first, so "" becomes "screen,audio,control,clipboard,files,privateNetwork own", while
// "screen" becomes "screen,privateNetwork own".
std::string AwayRoad::pairingPermissions(const std::string& asked) const {
    if (path_ != RoadPath::tunnel) return asked;
    return (asked.empty() ? std::string("screen,audio,control,clipboard,files") : asked) + ",privateNetwork own";
}

// Does something for the tunnel alone: the phone's daemon must join while the phone is at home,
// before comeIn tries the host's private address.
std::string AwayRoad::atHome(qm::test::LineProcess& driver, qm::test::Phone& home) {
    if (path_ != RoadPath::tunnel) return "";
    return phoneDaemon_->join(home, driver, "Pocket");
}

// Connects the away phone and hands it out through `phone`, replacing what was there. On most
// failures the reason carries the phone's transcript.
std::string AwayRoad::comeIn(qm::test::HostNetwork& net, qm::test::LineProcess& driver, const std::string& seed,
                             const std::string& hostKey, std::unique_ptr<qm::test::Phone>& phone) {
    // Holds `phone` by reference, so it works on whichever one the chosen path has just assigned.
    // The limit covers the connection alone; the welcome then gets 20 s of its own.
    const auto welcomed = [&](std::chrono::seconds limit) -> std::string {
        if (!phone->await("connected", "", limit)) return "the phone did not connect: " + phone->transcript();
        if (!phone->await("received", "welcome", 20s)) return "the phone was not welcomed: " + phone->transcript();
        return "";
    };
    if (path_ == RoadPath::direct) {
        phone = std::make_unique<qm::test::Phone>(*away_);
        phone->command({{"op", "connect"}, {"host", linkNear}, {"port", 47020}, {"name", "Pocket"}, {"seed", seed},
                        {"purpose", "session"}, {"answerPings", true}});
        return welcomed(20s);
    }
    if (path_ == RoadPath::tunnel) {
        // Checked before a phone is started, so that a tunnel that carries nothing is reported as
        // such and not as a failed session.
        if (!phoneDaemon_->reachesHost(20s))
            return "the host's private address did not answer through the tunnel: " + phoneDaemon_->log();
        phone = std::make_unique<qm::test::Phone>(*away_);
        phone->command({{"op", "connect"}, {"host", phoneDaemon_->hostAddress()}, {"port", 47020}, {"name", "Pocket"},
                        {"seed", seed}, {"purpose", "session"}, {"answerPings", true}});
        return welcomed(20s);
    }
    if (path_ == RoadPath::privateNetwork) {
        phone = std::make_unique<qm::test::Phone>(*away_);
        phone->command({{"op", "mesh"}, {"host", linkNear}, {"hostKey", hostKey}, {"name", "Pocket"}, {"seed", seed},
                        {"answerPings", true}, {"datagrams", videoDatagrams}});
        return welcomed(40s);
    }
    // The relay: the room the host waits in for this phone, as the host's key names it.
    channel::IdentityStore identities(std::string(channel::IdentityStore::hostService),
                                      std::make_shared<secret_store::FileSecretStore>(net.secretsFolder()));
    auto host = identities.loadExistingIdentity("Lab Host");
    // Two layers to test: the load itself can fail, or succeed and find no identity. The code
    // below dereferences both.
    if (!host || !host->has_value()) return "the host's identity could not be read";
    std::ifstream seedFile(seed, std::ios::binary);
    // `seed` is the path of a file holding the raw private key; the phone is given the same path
    // and so has the same identity.
    const std::vector<std::uint8_t> seedBytes{std::istreambuf_iterator<char>(seedFile), {}};
    const auto pocket = channel::DeviceIdentity::fromRawPrivateKey(crypto::ByteView(seedBytes), "Pocket");
    if (!pocket) return "the phone's seed is not a key";
    // The room follows from the host's identity and the phone's public key, so it is right just
    // for the pair of keys used in pairing.
    const auto room = relay::DesktopRelayTransport::pairedCapability(**host, pocket->publicKey());
    std::string last;
    // Up to ten tries, each with the driver's clock moved on and a new phone process. Waiting for
    // the connection can take 15 s a try, 150 s in all, and the transcript of the last try is the
    // one reported.
    for (int attempt = 0; attempt < 10; ++attempt) {
        driver.writeLine("advance 2");  // the host's rooms follow its clock
        driver.waitForText("driver: advanced");
        auto environment = std::vector<std::string>{"env"};
        environment.insert(environment.end(), phoneEnvironment_.begin(), phoneEnvironment_.end());
        phone = std::make_unique<qm::test::Phone>(*away_, environment);
        phone->command({{"op", "relay"}, {"capability", qm::test::peer::toHex(room.view())}, {"hostKey", hostKey},
                        {"name", "Pocket"}, {"seed", seed}, {"answerPings", true}});
        const auto next = phone->awaitAny({"connected", "connectFailed"}, 15s);
        if (next && next->value("event", "") == "connected") {
            // A phone that connects but isn't welcomed ends the attempts at once; the retries are
            // for finding the room.
            if (!phone->await("received", "welcome", 20s)) return "the phone was not welcomed: " + phone->transcript();
            return "";
        }
        last = phone->transcript();
    }
    return "the phone did not come in through the relay: " + last;
}

// Ends an earlier timeline and resets the link first, so each call starts the plan again from the
// same state.
void AwayRoad::startEvents() {
    stopEvents();
    link_->blackout(false);
    link_->set_capacity(plan_.profile.bytes_per_second);
    std::vector<std::pair<double, std::function<void()>>> steps;
    if (plan_.dropAt >= 0) steps.emplace_back(plan_.dropAt, [this] { link_->set_capacity(plan_.dropTo); });
    if (plan_.restoreAt >= 0)
        steps.emplace_back(plan_.restoreAt, [this] { link_->set_capacity(plan_.profile.bytes_per_second); });
    if (plan_.blackoutAt >= 0) {
        steps.emplace_back(plan_.blackoutAt, [this] { link_->blackout(true); });
        steps.emplace_back(plan_.blackoutAt + plan_.blackoutFor, [this] { link_->blackout(false); });
    }
    // The thread waits for the steps one after another, so a later time placed before an earlier
    // one would hold the earlier one up.
    std::sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // stopEvents has joined both threads, so at this point no other thread of the road reads the
    // flag.
    stop_ = false;
    const auto start = Clock::now();
    // QM_GLASS_TRACE=1: each second, the sockets' queues on the pictures' way out and the
    // link's own queue, on standard error.
    if (const char* trace = std::getenv("QM_GLASS_TRACE"); trace && std::string(trace) == "1")
        trace_ = std::thread([this, start] {
            std::unique_lock lock(mutex_);
            for (int second = 0;; ++second) {
                // Waits for a fixed point after `start` and not for one second more, so the time
                // spent running ss doesn't add up from line to line. The result is true just when
                // the road is stopping.
                if (wake_.wait_until(lock, start + std::chrono::seconds(second), [&] { return stop_; })) return;
                // Listing the sockets starts a process and may take seconds; with the lock held, a
                // due link event or stopEvents would have to wait for it.
                lock.unlock();
                const auto [toward, back] = link_->queued_packets();
                std::string sockets = busySockets(*hostSide_);
                // On the relay path the host's sockets are in a different namespace from the
                // link's near end, so they are listed separately.
                if (hostNet_ && hostNet_ != hostSide_) sockets += " host:" + busySockets(*hostNet_);
                std::fprintf(stderr, "trace %d link queue %d/%d%s\n", second, toward, back, sockets.c_str());
                lock.lock();
            }
        });
    events_ = std::thread([this, steps = std::move(steps), start] {
        std::unique_lock lock(mutex_);
        for (const auto& [at, step] : steps) {
            const auto when = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
            if (wake_.wait_until(lock, when, [&] { return stop_; })) return;
            // Runs with the lock held, so stopEvents can't get in the middle of a change to the
            // link.
            step();
        }
    });
}

void AwayRoad::stopEvents() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a thread can't test the flag, miss the notification and then
        // sleep on until its next deadline.
        stop_ = true;
    }
    wake_.notify_all();
    if (events_.joinable()) events_.join();
    if (trace_.joinable()) trace_.join();
    // Restored after the joins, since a step still running could otherwise undo it. link_ is null
    // when build stopped early or never ran.
    if (link_) {
        link_->blackout(false);
        link_->set_capacity(plan_.profile.bytes_per_second);
    }
}

std::unique_ptr<LinkCarrier> AwayRoad::carrier(LinkCarrier::Deliver deliver) const {
    // Connects from the near end to the phone, so units cross the shaped link in the host-to-phone
    // direction. On the relay path they start at the relay, leaving out the host's plain link.
    return std::make_unique<LinkCarrier>(*hostSide_, *away_, linkPhone, std::move(deliver));
}

// Throughput towards the phone, counted where the bytes arrive, because bytes merely accepted by
// the sender's buffers have not crossed the link. Returns 0 when no connection could be made.
double AwayRoad::kernelTcpBitsPerSecond(std::chrono::seconds seconds) const {
    auto [near, far] = socketPair(*hostSide_, *away_, linkPhone);
    if (near < 0) return 0;
    std::atomic<bool> done{false};
    // `near` is a structured binding, which C++17 lambdas can't capture directly, so it is copied
    // into a variable of the closure.
    std::thread writer([near = near, &done] {
        std::vector<std::uint8_t> block(64 * 1024, 0x5a);
        while (!done && writeAll(near, block.data(), block.size())) {
        }
    });
    std::vector<std::uint8_t> in(256 * 1024);
    std::size_t received = 0;
    const auto start = Clock::now(), until = start + seconds;
    // A receive gives up after 200 ms, so the loop looks at the clock even when nothing arrives. A
    // negative result therefore doesn't end the measurement, while 0, a closed connection, does.
    timeval step{0, 200'000};
    ::setsockopt(far, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
    while (Clock::now() < until) {
        const auto n = ::recv(far, in.data(), in.size(), 0);
        if (n == 0) break;
        if (n > 0) received += std::size_t(n);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // The flag alone would not reach a writer blocked on a full send buffer; the shutdowns make
    // its send fail, so the join can finish.
    done = true;
    ::shutdown(near, SHUT_RDWR);
    ::shutdown(far, SHUT_RDWR);
    writer.join();
    ::close(near);
    ::close(far);
    // Bytes to bits: 1,250,000 bytes in 2 s come out as 5,000,000.
    return double(received) * 8 / elapsed;
}

// Time to move `bytes` in either direction, or NAN when there is no tunnel to use, no connection,
// or fewer bytes arrive than were asked for.
double AwayRoad::kernelTcpSeconds(std::size_t bytes, bool toPhone, bool inTunnel) const {
    if (inTunnel && !phoneDaemon_) return NAN;
    const std::string phoneAt = inTunnel ? phoneDaemon_->address() : linkPhone,
                      hostAt = inTunnel ? phoneDaemon_->hostAddress() : linkNear;
    // The connecting end is the sender, so the direction is chosen by which namespace connects.
    auto [near, far] = toPhone ? socketPair(*hostSide_, *away_, phoneAt) : socketPair(*away_, *hostSide_, hostAt);
    if (near < 0) return NAN;
    // Started once the connection stands, so its setup isn't counted. The clock stops at the last
    // byte received, not when the sender has handed over its last block.
    const auto start = Clock::now();
    std::thread writer([near = near, bytes] {
        std::vector<std::uint8_t> block(64 * 1024, 0x5a);
        for (std::size_t sent = 0; sent < bytes;) {
            // The last block is cut to what remains: 100,000 bytes go out as 65,536 and then
            // 34,464.
            const std::size_t n = std::min(block.size(), bytes - sent);
            if (!writeAll(near, block.data(), n)) break;
            sent += n;
        }
    });
    std::vector<std::uint8_t> in(256 * 1024);
    std::size_t received = 0;
    while (received < bytes) {
        const auto n = ::recv(far, in.data(), in.size(), 0);
        if (n <= 0) break;
        received += std::size_t(n);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    ::close(near);
    ::close(far);
    return received == bytes ? seconds : NAN;
}

// Measured from the link to the phone's end of it; -1 means that no link has been built.
double AwayRoad::roundTripMs() const { return link_ ? link_->round_trip_ms(linkPhone) : -1; }

}  // namespace qm::bench::glass
