// The enrollment node against a device's own node on loopback: an invite's enrollment key gets a
// stream to the enrollment port, the redemption inside it is answered with inviteMeshReady, and
// everything else is closed without an answer; the relay reader's lines on a scripted relay.
#include "host/network/invite_mesh/invite_mesh_listener.h"

#include "kit/channel/event_stream.h"
#include "kit/channel/secure_channel.h"
#include "kit/pairing/enrollment_identity.h"
#include "kit/runtime/manual_executor.h"
#include "kit/session_node/mesh_stream_transport.h"
#include "kit/session_node/session_node.h"
#include "kit/wire/session_messages.h"
#include "tests/host/server/sessions/retiring_executor.h"

#include <gtest/gtest.h>

#include <mutex>

#include <deque>
#include <future>
#include <thread>

namespace qm::host {
namespace {

using namespace std::chrono_literals;
using Record = InviteMeshListener::Record;
using Bytes = std::vector<std::uint8_t>;

struct Minted {
    Record record;
    Bytes secret;
};

Minted mint(coding::Date now, bool knock = false) {
    pairing::InviteLedger ledger;
    pairing::InviteLedger::MintOptions options;
    options.supportsKnock = knock;
    auto minted = ledger.mint(now, 300, "menu", options);
    return {minted.record, minted.secret};
}

class InviteMeshListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener = InviteMeshListener::make(executor);
        listener->logDiagnostic = [this](std::string_view line) { lines.emplace_back(line); };
        listener->redeem = [this](const std::shared_ptr<channel::SecureChannel>& channel, const std::string& id,
                                  const Bytes& secret) -> std::optional<std::vector<std::string>> {
            redeemed.push_back(id);
            if (!accept || secret.size() != 32 || channel->peerName() != "Pocket") return std::nullopt;
            return std::vector<std::string>{"198.51.100.7:47021"};
        };
    }

    coding::Date now() const { return coding::Date::fromSystemClock(executor.wallNow()); }

    template <class F>
    bool pump(F done, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            executor.runReady();
            if (done()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return done();
    }

    // A device holding the invite: its own node keyed from the invite's secret, a stream to the
    // enrollment port and the channel inside it; then the redemption (id, secret). Returns the
    // kinds it received until the stream ended (or until `limit`).
    std::vector<std::string> enrol(const Minted& invite, std::string id, Bytes secret, bool invitePairing = true,
                                   std::chrono::milliseconds limit = 10s) {
        auto enrollment = pairing::enrollmentIdentity(invite.secret);
        EXPECT_TRUE(enrollment);
        if (!enrollment) return {};
        mesh::SessionNode::Options options;
        options.listenAddress = "127.0.0.1";
        options.stunServers = std::vector<std::string>{};
        auto node = mesh::SessionNode::create(*enrollment, options);
        EXPECT_TRUE(node);
        const auto hostKey = mesh::SessionNode::peerKey(hostIdentity.publicKey());
        EXPECT_TRUE(node->addPeer(*hostKey, "127.0.0.1:" + std::to_string(listener->port()), true));
        EXPECT_TRUE(node->start());
        auto stream = node->connect(*hostKey, InviteMeshListener::enrollmentPort);
        auto phone = channel::DeviceIdentity::generate("Pocket");
        phone.invitePairing = invitePairing;
        auto attempt = channel::SecureChannel::connect(stream, phone);
        // The attempt can end after this returns (a refused or slow handshake), on the channel's
        // thread: its outcome goes to storage the callback shares, never to this frame.
        struct Outcome {
            std::mutex lock;
            std::optional<channel::OpenResult> opened;
        };
        auto outcome = std::make_shared<Outcome>();
        attempt->onDone([outcome](channel::OpenResult result) {
            std::lock_guard guard(outcome->lock);
            outcome->opened = std::move(result);
        });
        const auto opened = [&]() -> std::optional<channel::OpenResult> {
            std::lock_guard guard(outcome->lock);
            return outcome->opened;
        };
        std::vector<std::string> kinds;
        if (!pump([&] { return opened().has_value(); }, limit) || !*opened()) return kinds;
        auto channel = **opened();
        channel->send(wire::msg::RedeemInvite{std::move(id), std::move(secret)});
        auto events = channel->events();
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            executor.runReady();
            auto event = events.nextFor(5ms);
            if (!event) continue;
            if (!*event) break;
            if ((*event)->message) {
                kinds.emplace_back((*event)->message->wireKey());
                if (const auto* ready = (*event)->message->as<wire::msg::InviteMeshReady>()) ready_ = *ready;
                // Anything more from the device ends the stream.
                channel->send(wire::msg::Ping{1});
            }
        }
        return kinds;
    }

    runtime::ManualExecutor executor{runtime::WallClock::now()};
    channel::DeviceIdentity hostIdentity = channel::DeviceIdentity::generate("Host");
    std::shared_ptr<InviteMeshListener> listener;
    std::vector<std::string> lines;
    std::vector<std::string> redeemed;
    std::optional<wire::msg::InviteMeshReady> ready_;
    bool accept = true;
};

TEST_F(InviteMeshListenerTest, AnOpenInvitesKeyRedeemsOverTheEnrollmentNode) {
    const auto invite = mint(now());
    const auto other = mint(now());
    // Given before the node starts: a peer once it does.
    listener->update({invite.record});
    listener->start(hostIdentity, 0, std::vector<std::string>{}, "127.0.0.1");
    ASSERT_TRUE(listener->running());
    EXPECT_EQ(listener->openKeys(), 1u);
    for (const auto& candidate : listener->candidates()) EXPECT_LE(candidate.size(), 80u);
    EXPECT_LE(listener->candidates().size(), 8u);

    // The right invite: inviteMeshReady with the phones' candidates.
    EXPECT_EQ(enrol(invite, invite.record.id, invite.secret), std::vector<std::string>{"inviteMeshReady"});
    ASSERT_TRUE(ready_);
    EXPECT_EQ(ready_->id, invite.record.id);
    EXPECT_EQ(ready_->candidates, std::vector<std::string>{"198.51.100.7:47021"});
    EXPECT_TRUE(pump([&] { return listener->handshakes() == 0; }));

    // Another invite's id on this key, a refused redemption, a handshake without invite pairing:
    // closed without an answer.
    EXPECT_TRUE(enrol(invite, other.record.id, invite.secret).empty());
    accept = false;
    EXPECT_TRUE(enrol(invite, invite.record.id, invite.secret).empty());
    accept = true;
    EXPECT_TRUE(enrol(invite, invite.record.id, invite.secret, false).empty());
    EXPECT_EQ(redeemed, (std::vector<std::string>{invite.record.id, invite.record.id}));
    // No lines for an invite that does not allow knocking.
    EXPECT_TRUE(lines.empty());

    // A key that is no open invite's gets no stream at all; nor does a cancelled invite's.
    EXPECT_TRUE(enrol(other, other.record.id, other.secret, true, 3s).empty());
    listener->update({});
    EXPECT_EQ(listener->openKeys(), 0u);
    EXPECT_TRUE(enrol(invite, invite.record.id, invite.secret, true, 3s).empty());
    EXPECT_EQ(redeemed.size(), 2u);
    EXPECT_TRUE(pump([&] { return listener->handshakes() == 0; }));
}

TEST_F(InviteMeshListenerTest, APortMappedAtTheRouterJoinsTheCandidates) {
    listener->addMappedCandidate("198.51.100.9:51022");  // no node yet: nothing to tell
    listener->start(hostIdentity, 0, std::vector<std::string>{}, "127.0.0.1");
    ASSERT_TRUE(listener->running());
    const auto has = [&](const std::string& candidate) {
        const auto list = listener->candidates();
        return std::find(list.begin(), list.end(), candidate) != list.end();
    };
    EXPECT_FALSE(has("198.51.100.9:51022"));
    listener->addMappedCandidate("198.51.100.9:51022");
    EXPECT_TRUE(pump([&] { return has("198.51.100.9:51022"); }, 5s));
}

TEST_F(InviteMeshListenerTest, RecordsKeptByKeyAndExpiry) {
    auto first = mint(now());
    auto expired = mint(coding::Date{now().secondsSinceReference - 400});
    auto noKey = mint(now());
    noKey.record.enrollmentKey.reset();
    auto later = mint(now());
    later.record.enrollmentKey = first.record.enrollmentKey;  // the later one of two with a key wins
    listener->update({first.record, expired.record, noKey.record, later.record});
    EXPECT_EQ(listener->openKeys(), 1u);
    // The expiry wait drops it without a call from the owner.
    executor.advance(301s);
    executor.runReady();
    EXPECT_EQ(listener->openKeys(), 0u);
}

TEST_F(InviteMeshListenerTest, TheRelayReaderLogsAFailureRunOnceAndHandsNewRoutesToTheNode) {
    listener->start(hostIdentity, 0, std::vector<std::string>{}, "127.0.0.1");
    ASSERT_TRUE(listener->running());
    std::mutex lock;
    std::deque<InviteMeshListener::Poll> script;
    const auto fail = InviteMeshListener::Poll{true, std::nullopt, {}};
    const auto routes = [](std::string address) {
        return InviteMeshListener::Poll{false, std::vector<std::string>{address}, {"127.0.0.1:5900"}};
    };
    script = {fail, fail, fail, {false, std::nullopt, {}}, routes("127.0.0.1:40000"), routes("127.0.0.1:40000"),
              routes("127.0.0.1:40001")};
    std::atomic<int> polls{0};
    listener->relayRead = [&](const Record&) {
        std::lock_guard guard(lock);
        ++polls;
        if (script.empty()) return InviteMeshListener::Poll{false, std::nullopt, {}};
        auto next = script.front();
        script.pop_front();
        return next;
    };
    const auto invite = mint(now(), true);
    listener->update({invite.record});
    EXPECT_EQ(listener->readers(), 1u);
    // The clock moves on in small steps until each next poll has been made.
    for (int i = 1; i <= 7; ++i) {
        ASSERT_TRUE(pump([&] {
            if (polls.load() < i) executor.advance(100ms);
            return polls.load() >= i;
        })) << i;
    }
    pump([] { return false; }, 200ms);
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        ASSERT_EQ(line.rfind("off-site invite ", 0), 0u) << line;
        texts.push_back(line.substr(line.find(" \u00B7 ") + 4));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Rendezvous polling failed", "Rendezvous polling recovered",
                                               "Rendezvous candidates received", "Enrollment UDP route checks started",
                                               "Rendezvous candidates received", "Enrollment UDP route checks started"}));
    // A cancelled invite's reader goes.
    listener->update({});
    EXPECT_EQ(listener->readers(), 0u);
}

// The relay reader's request blocks on a thread of its own: when it ends after the listener and
// its executor went, nothing is posted.
TEST(InviteMeshListenerGone, AReaderEndingLaterPostsNothing) {
    test::RetiringExecutor executor;
    auto listener = InviteMeshListener::make(executor);
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    listener->relayRead = [&entered, released](const Record&) {
        entered.set_value();
        released.wait();
        return InviteMeshListener::Poll{true, std::nullopt, {}};
    };
    const auto invite = mint(coding::Date::fromSystemClock(executor.wallNow()), true);
    listener->update({invite.record});
    executor.inner.runReady();
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

    listener.reset();
    executor.retire();
    release.set_value();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(executor.latePosts(), 0);
}

}  // namespace
}  // namespace qm::host
