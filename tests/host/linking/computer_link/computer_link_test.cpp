// The computer link model on both sides over loopback: two models in one process, a scripted
// joiner built from the channel library, and quillmered's own join command as the other computer.
#include "host/linking/computer_link/computer_link.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "kit/channel/device_identity.h"
#include "kit/channel/secure_channel.h"
#include "kit/runtime/manual_executor.h"
#include "kit/wire/mesh_messages.h"
#include "kit/wire/session_messages.h"
#include "tests/daemon/join/run_join.h"
#include "tests/relay/client/test_link.h"
#include "tests/relay/support/test_pki.h"

namespace qm::host::link {
namespace {

using namespace std::chrono_literals;
using mesh::MeshPeer;
using Bytes = std::vector<std::uint8_t>;

// One computer: its executor and what the model asks of the program.
struct Computer {
    // The clock starts at the real time, because invites carry real expiry dates, and then moves
    // when pump advances it. Posted work waits until pump runs it on the test's thread.
    runtime::ManualExecutor executor{std::chrono::system_clock::now()};
    std::string name;
    Bytes networkKey;
    std::vector<MeshPeer> linked;
    std::vector<Bytes> unlinked;
    bool running = true;
    bool remote = false;
    bool pairingAllowed = true;
    std::optional<relay::RendezvousOptions> relayAt;
    std::vector<std::string> joinedAccounts;  // the account codes this computer joined
    // Declared last so that it is destroyed first: the model's callbacks reach the fields above
    // through this.
    std::shared_ptr<ComputerLink> model;

    // The callbacks capture this, so a Computer must stay at the address where it was built. The
    // fill byte gives a 32-byte key that tells the computers apart, such as all 1 for Alpha and
    // all 2 for Bravo.
    explicit Computer(std::string n, std::uint8_t fill, ComputerLink::Timing timing = {})
        : name(std::move(n)), networkKey(32, fill) {
        ComputerLinkHost host;
        host.executor = &executor;
        host.displayName = [this] { return name; };
        host.sharingPaused = [] { return false; };
        host.networkRunning = [this] { return running; };
        // Offers this computer as a lighthouse (the true), a claim the receiving side is expected
        // to clear.
        host.meshIdentity = [this](const std::string& shown) {
            return std::optional<MeshPeer>(MeshPeer{shown, networkKey, true, std::nullopt, std::nullopt, std::nullopt});
        };
        host.daemonPort = [] { return std::uint16_t(47201); };
        host.linkComputer = [this](const MeshPeer& peer) -> std::optional<std::string> {
            linked.push_back(peer);
            return std::nullopt;
        };
        host.unlinkComputer = [this](const Bytes& key) { unlinked.push_back(key); };
        host.remoteEnabled = [this] { return remote; };
        host.relayOptions = [this] { return relayAt.value_or(relay::RendezvousOptions{"https://127.0.0.1:9", ""}); };
        host.relayServiceUsed = [this] { return remote; };
        host.ipv4Networks = [] { return std::vector<reach::NetworkInfo::IPv4Network>{{"127.0.0.1", 8}}; };
        host.allowsPairing = [this](const std::string& address) { return pairingAllowed && address == "127.0.0.1"; };
        host.accountJoinCode = [this] { return std::optional<std::string>("quillmere-account:1:" + name); };
        host.joinAccount = [this](const std::string& code) {
            joinedAccounts.push_back(code);
            return std::string();
        };
        model = ComputerLink::create(std::move(host), timing);
    }
};

// Runs the computers' work, moving their clocks with real time, until `done` or the limit.
template <class Done>
bool pump(std::initializer_list<Computer*> computers, Done done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Queued work runs before the check, so a condition it fulfils is seen in the same round.
        // Channel threads can post more during the sleep. A sleep lasts at least 2 ms while the
        // clocks move exactly 2 ms, so executor time may lag behind real time: a timer of 8 s can
        // take longer than that to fire.
        for (auto* c : computers) c->executor.runReady();
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
        for (auto* c : computers) c->executor.advance(2ms);
    }
    return false;
}

// A joiner made of the channel library, for what the models never send.
std::shared_ptr<channel::SecureChannel> connectTo(const pairing::ComputerInvite& invite) {
    auto attempt = channel::SecureChannel::connect("127.0.0.1", invite.port, channel::DeviceIdentity::generate("Script"));
    // The result has two layers: no result means the attempt did not end in 5 s, an empty inner
    // one that it failed. Both give null. The call blocks without running an executor, so the
    // model's side of the handshake has to finish without one.
    auto result = attempt->waitFor(5s);
    if (!result || !*result) return nullptr;
    return **result;
}

bool endsWithin(const std::shared_ptr<channel::SecureChannel>& channel, std::chrono::milliseconds limit) {
    auto stream = channel->events();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // No value means nothing came within 50 ms; a value holding nothing is the end of the
        // stream. Messages that arrive before the end are passed over. Since this blocks, the
        // tests run it on another thread and pump the model meanwhile.
        auto next = stream.nextFor(50ms);
        if (next && !*next) return true;
    }
    return false;
}

TEST(ComputerLink, TwoComputersLinkAfterApproval) {
    Computer a("Alpha", 1), b("Bravo", 2);
    a.model->generate();
    ASSERT_TRUE(a.model->invite()) << a.model->message();
    const auto& invite = *a.model->invite();
    // Loopback is the one network the ipv4Networks callback names. With remote off, the invite
    // offers neither the away route nor the relay.
    EXPECT_EQ(invite.address, "127.0.0.1");
    EXPECT_FALSE(invite.away);
    EXPECT_FALSE(invite.relay);
    EXPECT_NE(invite.port, 0);

    // The text is recognised with a line break after it; Bravo connects, then waits.
    b.model->paste(invite.text() + "\n", {});
    EXPECT_EQ(b.model->joinStage(), ComputerLink::Stage::connecting);
    ASSERT_TRUE(pump({&a, &b}, [&] { return a.model->pending().has_value(); })) << b.model->message();
    EXPECT_EQ(b.model->joinStage(), ComputerLink::Stage::waiting);
    const MeshPeer bravo = *a.model->pending();
    EXPECT_EQ(bravo.name, "Bravo");
    EXPECT_EQ(bravo.publicKey, b.networkKey);
    EXPECT_FALSE(bravo.isLighthouse);
    EXPECT_EQ(bravo.endpoint, std::nullopt);  // loopback is no endpoint another computer can use

    a.model->allow();
    ASSERT_TRUE(pump({&a, &b}, [&] { return a.model->linked() && b.model->linked(); }))
        << a.model->message() << " / " << b.model->message();
    ASSERT_EQ(a.linked.size(), 1u);
    EXPECT_EQ(a.linked[0].publicKey, b.networkKey);
    ASSERT_EQ(b.linked.size(), 1u);
    EXPECT_EQ(b.linked[0].name, "Alpha");
    EXPECT_EQ(b.linked[0].publicKey, a.networkKey);
    EXPECT_TRUE(a.unlinked.empty());
    EXPECT_FALSE(a.model->invite());  // used up
    EXPECT_EQ(a.model->message(), "");
    // The joining computer joined the inviting one's account, carried over the link.
    EXPECT_EQ(b.joinedAccounts, std::vector<std::string>{"quillmere-account:1:Alpha"});
    EXPECT_TRUE(a.joinedAccounts.empty());
}

TEST(ComputerLink, DeclineAndAJoinerThatGoesAwayLinkNothing) {
    {
        Computer a("Alpha", 1), b("Bravo", 2);
        a.model->generate();
        b.model->paste(a.model->invite()->text(), {});
        ASSERT_TRUE(pump({&a, &b}, [&] { return a.model->pending().has_value(); }));
        a.model->cancel();  // the person declines
        ASSERT_TRUE(pump({&a, &b}, [&] { return !b.model->joinStage(); }));
        EXPECT_EQ(b.model->message(), "The other Mac closed the request before linking finished.");
        EXPECT_TRUE(a.linked.empty());
        EXPECT_TRUE(b.linked.empty());
    }
    {
        Computer a("Alpha", 1), b("Bravo", 2);
        a.model->generate();
        b.model->paste(a.model->invite()->text(), {});
        ASSERT_TRUE(pump({&a, &b}, [&] { return a.model->pending().has_value(); }));
        b.model->cancel();  // Bravo goes away while Alpha shows the request
        ASSERT_TRUE(pump({&a, &b}, [&] { return !a.model->pending(); }));
        EXPECT_EQ(a.model->message(), "The other Mac closed the request before linking finished.");
        // The approval comes after the request is gone, as when a person clicks just too late. It
        // must not link the peer that left.
        a.model->allow();
        EXPECT_TRUE(a.linked.empty());
    }
}

TEST(ComputerLink, ApprovalThatIsNeverConfirmedIsUndone) {
    ComputerLink::Timing timing;
    // How long the inviter waits for the joiner to confirm that it has the identity, which it does
    // by closing the channel. At 300 ms the wait ends well inside the 5 s given to pump below.
    timing.identityReceipt = 300ms;
    Computer a("Alpha", 1, timing);
    a.model->generate();
    const auto invite = *a.model->invite();
    auto joiner = connectTo(invite);
    ASSERT_TRUE(joiner);
    // The order matters: the redemption must come first, since a join without one gets the channel
    // closed. Both can be sent without waiting for a reply in between.
    joiner->send(wire::msg::RedeemInvite{"computer", invite.secret});
    joiner->send(wire::msg::MeshJoin{MeshPeer{"Frozen", Bytes(32, 7), false, "192.168.1.9:47200", {}, {}}});
    ASSERT_TRUE(pump({&a}, [&] { return a.model->pending().has_value(); }));
    EXPECT_EQ(a.model->pending()->endpoint, "192.168.1.9:47200");
    a.model->allow();  // the joiner receives the identity but never closes
    ASSERT_TRUE(pump({&a}, [&] { return !a.model->pending(); }, 5s));
    // The link is made on approval, before the joiner has confirmed, so giving up has to undo it.
    // One call to each callback, with the same key, shows that nothing stays behind.
    ASSERT_EQ(a.linked.size(), 1u);
    ASSERT_EQ(a.unlinked.size(), 1u);
    EXPECT_EQ(a.unlinked[0], Bytes(32, 7));
    EXPECT_FALSE(a.model->linked());
    EXPECT_EQ(a.model->message(), "The other Mac closed the request before linking finished.");
}

TEST(ComputerLink, WrongRedemptionsAreClosedAndTheInviteStaysUsable) {
    Computer a("Alpha", 1);
    a.model->generate();
    const auto invite = *a.model->invite();
    Bytes wrong = invite.secret;
    // Flipping one bit gives a wrong secret whatever the real byte is; a fixed value could match
    // it by chance.
    wrong[0] ^= 1;
    // Each entry breaks one thing in the first message: the secret, the id, or the kind of
    // message. The valid MeshJoin sent after it must not lead to a pending request.
    const std::pair<const char*, wire::WireMessage> firsts[] = {
        {"wrong secret", wire::msg::RedeemInvite{"computer", wrong}},
        {"wrong id", wire::msg::RedeemInvite{"phone", invite.secret}},
        {"no redemption", wire::msg::MeshJoin{MeshPeer{"X", Bytes(32, 7), false, {}, {}, {}}}},
    };
    for (const auto& [what, first] : firsts) {
        auto joiner = connectTo(invite);
        ASSERT_TRUE(joiner) << what;
        joiner->send(first);
        joiner->send(wire::msg::MeshJoin{MeshPeer{"X", Bytes(32, 7), false, {}, {}, {}}});
        // endsWithin blocks, so it runs on its own thread while this one pumps Alpha. The result
        // of pump is not needed: get waits for endsWithin, which reaches its own verdict within
        // about 5 s.
        auto closed = std::async(std::launch::async, [&] { return endsWithin(joiner, 5s); });
        pump({&a}, [&] { return closed.wait_for(0s) == std::future_status::ready; });
        EXPECT_TRUE(closed.get()) << what;
        EXPECT_FALSE(a.model->pending()) << what;
    }
    // A peer that fails its checks is closed as well.
    auto joiner = connectTo(invite);
    joiner->send(wire::msg::RedeemInvite{"computer", invite.secret});
    // The redemption is right this time. What fails is the zero width joiner in the name, a
    // character a reader cannot see.
    joiner->send(wire::msg::MeshJoin{MeshPeer{"Bad\u200Dname", Bytes(32, 7), false, {}, {}, {}}});
    auto closed = std::async(std::launch::async, [&] { return endsWithin(joiner, 5s); });
    pump({&a}, [&] { return closed.wait_for(0s) == std::future_status::ready; });
    EXPECT_TRUE(closed.get());
    ASSERT_TRUE(a.model->invite());

    Computer b("Bravo", 2);
    // After four refused joiners the same invite still brings Bravo to the approval step, so a
    // failed attempt does not use it up.
    b.model->paste(invite.text(), {});
    EXPECT_TRUE(pump({&a, &b}, [&] { return a.model->pending().has_value(); }));
}

TEST(ComputerLink, UnapprovedChannelsAreCappedAndFilteredByAddress) {
    ComputerLink::Timing timing;
    Computer a("Alpha", 1, timing);
    a.model->generate();
    const auto invite = *a.model->invite();
    std::vector<std::shared_ptr<channel::SecureChannel>> silent;
    for (int i = 0; i < ComputerLink::maxUnapproved; ++i) {
        silent.push_back(connectTo(invite));
        ASSERT_TRUE(silent.back());
    }
    // The condition is never true, so this just runs Alpha for 300 ms, time to take in the silent
    // channels that fill the places before one more arrives.
    pump({&a}, [] { return false; }, 300ms);
    auto ninth = connectTo(invite);
    ASSERT_TRUE(ninth);
    // 3 s is shorter than the watchdog's 8 s, so an end within it comes from the cap and not from
    // the watchdog.
    auto closed = std::async(std::launch::async, [&] { return endsWithin(ninth, 3s); });
    pump({&a}, [&] { return closed.wait_for(0s) == std::future_status::ready; });
    EXPECT_TRUE(closed.get());
    // The watchdog closes the silent ones at 8 s.
    auto first = std::async(std::launch::async, [&] { return endsWithin(silent[0], 15s); });
    pump({&a}, [&] { return first.wait_for(0s) == std::future_status::ready; }, 15s);
    EXPECT_TRUE(first.get());

    // From an address pairing does not allow, no handshake is run at all.
    Computer c("Charlie", 3);
    c.pairingAllowed = false;
    c.model->generate();
    auto stranger = channel::SecureChannel::connect("127.0.0.1", c.model->invite()->port,
                                                    channel::DeviceIdentity::generate("Stranger"));
    // Charlie's executor is not run here, so the refusal has to come without it. The outcome must
    // be present but empty: the attempt ended in failure and did not just run out of time.
    const auto outcome = stranger->waitFor(5s);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
}

// An executor that counts what reaches it after the test said it is gone.
class ExecutorThatGoes final : public runtime::Executor {
public:
    // Once gone is set, posted work is counted and dropped.
    void post(std::function<void()> work) override {
        if (gone) ++late;
        else inner.post(std::move(work));
    }
    // The timer versions still pass the work on, since they must return a handle. It does not run,
    // because the test no longer runs inner by then.
    runtime::TimerHandle postAfter(runtime::Duration delay, std::function<void()> work) override {
        if (gone) ++late;
        return inner.postAfter(delay, std::move(work));
    }
    runtime::TimerHandle postAtWallTime(runtime::WallTime date, std::function<void()> work) override {
        if (gone) ++late;
        return inner.postAtWallTime(date, std::move(work));
    }
    runtime::ContinuousTime now() const override { return inner.now(); }
    runtime::WallTime wallNow() const override { return inner.wallNow(); }
    bool isCurrent() const override { return inner.isCurrent(); }

    runtime::ManualExecutor inner{std::chrono::system_clock::now()};
    // Atomic, because the posts being looked for come from channel threads while the test's thread
    // sets and reads these.
    std::atomic<bool> gone{false};
    std::atomic<int> late{0};
};

TEST(ComputerLink, AModelThatGoesLeavesItsExecutorAlone) {
    // Channels in their exchange, one pending approval and a joiner still connecting end on their
    // own threads after the model went: none of them may post to its executor any more.
    ExecutorThatGoes executor;
    ComputerLinkHost host;
    host.executor = &executor;
    host.displayName = [] { return std::string("Going"); };
    host.networkRunning = [] { return true; };
    host.meshIdentity = [](const std::string& shown) {
        return std::optional<MeshPeer>(MeshPeer{shown, Bytes(32, 9), false, std::nullopt, std::nullopt, std::nullopt});
    };
    host.ipv4Networks = [] { return std::vector<reach::NetworkInfo::IPv4Network>{{"127.0.0.1", 8}}; };
    host.allowsPairing = [](const std::string& address) { return address == "127.0.0.1"; };
    auto model = ComputerLink::create(host, {});
    model->generate();
    ASSERT_TRUE(model->invite()) << model->message();
    const auto invite = *model->invite();

    std::vector<std::shared_ptr<channel::SecureChannel>> joiners;
    for (int i = 0; i < 3; ++i) {
        joiners.push_back(connectTo(invite));
        ASSERT_TRUE(joiners.back());
    }
    // Just the first joiner asks to link; the other two have finished the handshake and stay
    // silent.
    joiners[0]->send(wire::msg::RedeemInvite{"computer", invite.secret});
    joiners[0]->send(wire::msg::MeshJoin{MeshPeer{"Pending", Bytes(32, 7), false, {}, {}, {}}});
    const auto end = std::chrono::steady_clock::now() + 10s;
    // pump works on Computers, so this loop runs the executor itself. It does not advance the
    // clock, so no timeout comes due on the silent joiners here.
    while (!model->pending() && std::chrono::steady_clock::now() < end) {
        executor.inner.runReady();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(model->pending());
    // The joining side too: a join waiting on a listener that takes the connection and says nothing.
    const int mute = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind picks a free one and getsockname writes it back into at, in
    // network byte order, hence the ntohs below.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // Nothing calls accept. The kernel completes the connection from the backlog, so the joining
    // model connects and then waits for bytes that do not come.
    ASSERT_EQ(::listen(mute, 4), 0);
    ::getsockname(mute, reinterpret_cast<sockaddr*>(&at), &length);
    pairing::ComputerInvite silent{Bytes(32, 1), Bytes(32, 2), coding::Date::now(), "127.0.0.1", ntohs(at.sin_port), false, {}, {}};
    silent.expires.secondsSinceReference += 300;
    auto joining = ComputerLink::create(host, {});
    joining->paste(silent.text(), {});
    ASSERT_EQ(joining->joinStage(), ComputerLink::Stage::connecting);

    // The order is the point of the test. Both models go first, while posting is still allowed.
    // Then gone is set, and the closes after it make the channels end with no model left. Setting
    // gone earlier would count posts made by the teardown itself; closing earlier would let posts
    // through uncounted.
    model.reset();
    joining.reset();
    executor.gone = true;
    for (auto& joiner : joiners) joiner->close();
    ::close(mute);
    // The channels end on their own threads and give the test nothing to wait on, so half a second
    // is allowed for a stray post to show up.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(executor.late.load(), 0);
}

TEST(ComputerLink, PasteFindsTheInviteOrSaysWhatToCopy) {
    Computer b("Bravo", 2);
    b.model->paste(std::nullopt, {});
    EXPECT_EQ(b.model->message(), "Copy a Quillmere computer invite or its QR image first.");
    // A text with a space before the prefix is treated as no invite. The next call differs: its
    // second list entry starts with the prefix, so it counts as an invite, but one that cannot be
    // read, and gives the invalid text.
    b.model->paste(std::string(" quillmere-computer:1:abc"), {});
    EXPECT_EQ(b.model->message(), "Copy a Quillmere computer invite or its QR image first.");
    b.model->paste(std::string("hello"), {"https://example.org", "quillmere-computer:2:xyz"});
    EXPECT_EQ(b.model->message(), std::string(pairing::ComputerInvite::invalidText));
    EXPECT_FALSE(b.model->joinStage());

    // An expired invite: the invalid text, and no connection is tried.
    pairing::ComputerInvite old{Bytes(32, 1), Bytes(32, 2), coding::Date::now(), "127.0.0.1", 9, false, {}, {}};
    // One second in the past is enough. Expiry stops the join at once, so joinStage is empty
    // without any pumping.
    old.expires.secondsSinceReference -= 1;
    b.model->paste(old.text(), {});
    EXPECT_EQ(b.model->message(), std::string(pairing::ComputerInvite::invalidText));
    EXPECT_FALSE(b.model->joinStage());

    // The network off: the unavailable text.
    b.running = false;
    // Built from the expired invite: one second back plus 300 gives 299 seconds ahead, so expiry
    // cannot be the reason and the network being off is what stops the join.
    pairing::ComputerInvite fresh = old;
    fresh.expires.secondsSinceReference += 300;
    b.model->paste(fresh.text(), {});
    EXPECT_EQ(b.model->message(), "Couldn\u2019t reach the other Mac. Check its private network and Remote Access settings.");

    // A cancelled invite: nothing answers at its port; unavailable after the local attempt.
    b.running = true;
    Computer a("Alpha", 1);
    a.model->generate();
    // The text is copied before cancel, which withdraws the invite.
    const auto text = a.model->invite()->text();
    a.model->cancel();
    const auto started = std::chrono::steady_clock::now();
    b.model->paste(std::nullopt, {"other", text});
    ASSERT_TRUE(pump({&a, &b}, [&] { return !b.model->joinStage(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(b.model->message(), "Couldn\u2019t reach the other Mac. Check its private network and Remote Access settings.");
}

TEST(ComputerLink, CheckedPeerKeepsOnlyCleanFields) {
    // Every peer goes in with isLighthouse true, one candidate and a date, so the checks below can
    // show that these three are cleared whatever the sender claims.
    const auto check = [](std::string name, std::size_t keySize, std::optional<std::string> endpoint) {
        return ComputerLink::checkedPeer(MeshPeer{std::move(name), Bytes(keySize, 1), true, std::move(endpoint),
                                                  std::vector<std::string>{"1.2.3.4:5"}, coding::Date{1}});
    };
    // Each of these refuses the whole peer: a key one byte short of 32 or one over, an empty name,
    // a name of 257 characters, and names with a line break or a zero width character. The
    // 256-character name after the loop still passes.
    for (const auto& [name, size] : std::vector<std::pair<std::string, std::size_t>>{
             {"A", 31}, {"A", 33}, {"", 32}, {std::string(257, 'n'), 32}, {"new\nline", 32}, {"zero\u200Dwidth", 32}})
        EXPECT_FALSE(check(name, size, std::nullopt)) << name << " " << size;
    const auto longest = check(std::string(256, 'n'), 32, std::nullopt);
    ASSERT_TRUE(longest);
    EXPECT_FALSE(longest->isLighthouse);
    EXPECT_FALSE(longest->candidates);
    EXPECT_FALSE(longest->candidatesUpdated);

    // The endpoints kept are private IPv4 addresses with port 47200, 49152 or 65535. The refused
    // ones have ports just below these (47199, 49151) or 47220, or use loopback, a public address,
    // IPv6 or a host name.
    const std::pair<const char*, bool> endpoints[] = {
        {"192.168.1.5:47200", true},  {"192.168.1.5:49152", true},  {"10.0.0.2:65535", true},
        {"192.168.1.5:47199", false}, {"192.168.1.5:47220", false}, {"192.168.1.5:49151", false},
        {"127.0.0.1:47200", false},   {"8.8.8.8:47200", false},     {"[fd00::1]:47200", false},
        {"mac.local:47200", false},
    };
    for (const auto& [endpoint, kept] : endpoints) {
        const auto peer = check("Mac", 32, endpoint);
        // A refused endpoint costs the peer that field and not the link: the name and key are
        // still accepted.
        ASSERT_TRUE(peer) << endpoint;
        EXPECT_EQ(peer->endpoint.has_value(), kept) << endpoint;
        if (kept) { EXPECT_EQ(*peer->endpoint, endpoint); }
    }
}

TEST(ComputerLink, QuillmeredJoinLinksWithTheInvitingSide) {
    Computer a("Alpha", 1);
    a.model->generate();
    ASSERT_TRUE(a.model->invite());
    quillmered::test::Folder dir;
    // run_join blocks until the command ends, and the command waits for Alpha's answer, so it
    // needs its own thread while this one pumps Alpha. The dash makes it read the invite from
    // standard input.
    auto joined = std::async(std::launch::async, [&] {
        return quillmered::test::run_join({"join", "--dir", dir.path, "--name", "Box", "-"}, a.model->invite()->text() + "\n");
    });
    ASSERT_TRUE(pump({&a}, [&] { return a.model->pending().has_value(); }, 20s));
    EXPECT_EQ(a.model->pending()->name, "Box");
    // The account code goes first; quillmered, which keeps no account, passes over it.
    a.model->allow();
    // Waits for a link or a message, so a failure ends the wait at once and the next line prints
    // its reason.
    ASSERT_TRUE(pump({&a}, [&] { return a.model->linked() || !a.model->message().empty(); }, 20s));
    EXPECT_TRUE(a.model->linked()) << a.model->message();
    const auto run = joined.get();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("Linked with \u201cAlpha\u201d")) << run.out;
    ASSERT_EQ(a.linked.size(), 1u);
    EXPECT_TRUE(a.unlinked.empty());

    // Declining makes the join fail.
    a.model->generate();
    auto declined = std::async(std::launch::async, [&] {
        return quillmered::test::run_join({"join", "--dir", dir.path, "--name", "Box", "-"}, a.model->invite()->text() + "\n");
    });
    ASSERT_TRUE(pump({&a}, [&] { return a.model->pending().has_value(); }, 20s));
    a.model->cancel();
    const auto refused = declined.get();
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("declined"), std::string::npos) << refused.err;
    // Still the one link from the first join; the declined one added nothing.
    EXPECT_EQ(a.linked.size(), 1u);
}

TEST(ComputerLink, LinksThroughTheInvitesRelayRoom) {
    quillmered::test::Folder dir;
    // The relay needs its certificate and key files at the start, and the clients need the CA file
    // to accept a certificate made just for this test.
    auto pki = test::make_test_pki(dir.path);
    ASSERT_TRUE(pki.ok);
    auto settings = test::loopback_settings();
    settings.certificate_file = pki.cert_file;
    settings.key_file = pki.key_file;
    test::RunningRelay relay(settings);
    ASSERT_TRUE(relay.ok()) << relay.error();
    const relay::RendezvousOptions at{"https://127.0.0.1:" + std::to_string(relay.port()), pki.ca_file};

    // Alpha lets nobody in directly, so the direct attempt fails and the room is used.
    Computer a("Alpha", 1), b("Bravo", 2);
    // Both sides need remote on and the same relay address, since they meet in a room there.
    for (auto* c : {&a, &b}) {
        c->remote = true;
        c->relayAt = at;
    }
    a.pairingAllowed = false;
    a.model->generate();
    ASSERT_TRUE(a.model->invite());
    EXPECT_TRUE(a.model->invite()->away);
    EXPECT_EQ(a.model->invite()->relay, std::optional<bool>(true));
    b.model->paste(a.model->invite()->text(), {});
    ASSERT_TRUE(pump({&a, &b}, [&] { return a.model->pending().has_value(); }, 20s)) << b.model->message();
    EXPECT_EQ(b.model->joinStage(), ComputerLink::Stage::waiting);
    a.model->allow();
    ASSERT_TRUE(pump({&a, &b}, [&] { return a.model->linked() && b.model->linked(); }, 20s))
        << a.model->message() << " / " << b.model->message();
    EXPECT_TRUE(a.unlinked.empty());

    // quillmered join through the same kind of room.
    a.model->generate();
    // The command takes the relay as a wss URL with its path, while the model's options hold just
    // the https origin.
    const std::string url = "wss://127.0.0.1:" + std::to_string(relay.port()) + "/v1/desktop-relay";
    // A copy, so dropping the address below leaves the model's own invite as it was.
    auto invite = *a.model->invite();
    invite.address.reset();  // the join goes straight to the room
    // text is captured by value, made from the changed copy before the thread starts.
    auto joined = std::async(std::launch::async, [&, text = invite.text()] {
        return quillmered::test::run_join({"join", "--dir", dir.path, "--name", "Box", "-"}, text + "\n",
                                          {{"QUILLMERE_RELAY", url}, {"QUILLMERE_RELAY_CA_FILE", pki.ca_file}});
    });
    ASSERT_TRUE(pump({&a}, [&] { return a.model->pending().has_value(); }, 20s));
    a.model->allow();
    ASSERT_TRUE(pump({&a}, [&] { return a.model->linked() || !a.model->message().empty(); }, 20s));
    EXPECT_TRUE(a.model->linked()) << a.model->message();
    const auto run = joined.get();
    EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace qm::host::link
