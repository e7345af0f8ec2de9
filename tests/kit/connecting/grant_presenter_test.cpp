// Presenting carried grants to a Mac: scripted secure-channel servers on loopback stand for the
// Mac's admission (the first message of an invite-admission channel is presentGrant; it answers
// inviteAccepted "grant", goodbye, or nothing), so that which server saw which grant can be
// checked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/channel/host_listener.h"
#include "kit/channel/secure_channel.h"
#include "kit/connecting/grant_presenter.h"
#include "kit/wire/mesh_messages.h"
#include "kit/wire/session_messages.h"
#include "kit/wire/video_messages.h"
#include "tests/support/loopback_port.h"

namespace {

using namespace std::chrono_literals;
using qm::channel::DeviceIdentity;
using qm::channel::SecureChannel;
using qm::grants::GrantPresenter;
using qm::reach::ConnectTarget;

// What a scripted server does once it has received a grant. otherId accepts under an id other than
// "grant", and nothing keeps the channel open without a reply.
enum class Reply { accept, refuse, otherId, closeSilently, nothing };

// A Mac's admission of presented grants, answering each by `policy`.
class ScriptedMac {
public:
    // Passing an identity lets two servers on different ports prove the same key, as one computer
    // with two addresses would; otherwise a new one is generated. Port 0 lets the system pick a
    // free port.
    explicit ScriptedMac(std::function<Reply(const std::string&)> policy,
                         std::optional<DeviceIdentity> as = std::nullopt)
        : identity(as ? *as : DeviceIdentity::generate("Mac")),
          policy_(std::move(policy)),
          listener_(identity, 0, false, [this](std::shared_ptr<SecureChannel> c) { serve(std::move(c)); },
                    [](qm::channel::ChannelFailure) {}) {
        auto started = listener_.start();
        // A failed start leaves port 0, so tests that connect to this server would then fail to
        // reach it.
        port = started ? *started : 0;
    }
    // The listener is stopped before the threads are collected. They are moved out under the lock
    // but joined without it, because a serving thread takes the same lock to record its grant and
    // joining while holding it could deadlock.
    ~ScriptedMac() {
        listener_.stop();
        std::vector<std::thread> threads;
        {
            std::lock_guard guard(lock_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }
    std::vector<std::string> presented() {
        std::lock_guard guard(lock_);
        return presented_;
    }
    // Counts channels handed over by the listener, whether or not a grant followed, so a server
    // that was reached but sent nothing can be told from one that was never contacted.
    int channels() {
        std::lock_guard guard(lock_);
        return channels_;
    }
    // Channels that were not invite admissions.
    int plainChannels() {
        std::lock_guard guard(lock_);
        return plain_;
    }
    ConnectTarget target() const { return {"127.0.0.1", port}; }
    // The public key as the byte vector that present takes as the expected key.
    std::vector<std::uint8_t> key() const { return {identity.publicKey().begin(), identity.publicKey().end()}; }

    DeviceIdentity identity;
    std::uint16_t port = 0;

private:
    // Runs in the listener's callback. It counts the channel and hands the conversation to a
    // thread of its own, so the blocking waits below do not hold up the callback.
    void serve(std::shared_ptr<SecureChannel> channel) {
        std::lock_guard guard(lock_);
        ++channels_;
        if (!channel->invitePairing()) ++plain_;
        // The thread captures the shared pointer, which keeps the channel alive while it works.
        // The raw this pointer stays valid because the destructor joins the thread.
        threads_.emplace_back([this, channel] {
            auto events = channel->events();
            // A timeout after ten seconds, a failed event and an event without a message all end
            // the channel with nothing recorded.
            const auto event = events.nextFor(10s);
            if (!event || !*event || !(**event).message) return channel->close();
            const auto* grant = (**event).message->as<qm::wire::msg::PresentGrant>();
            if (!grant) return channel->close();
            {
                // The token is recorded before the reply goes out, so a test that sees present
                // return after an answer can read the list without waiting. The lock is released
                // before the policy runs.
                std::lock_guard guard(lock_);
                presented_.push_back(grant->token);
            }
            switch (policy_(grant->token)) {
                case Reply::accept: return channel->sendThenClose(qm::wire::msg::InviteAccepted{"grant"});
                case Reply::otherId: return channel->sendThenClose(qm::wire::msg::InviteAccepted{"invite-1"});
                case Reply::refuse: return channel->sendThenClose(qm::wire::msg::Goodbye{});
                case Reply::closeSilently: return channel->close();
                // Waits for another event for up to ten seconds, so the client's time limit is
                // what ends the exchange, and the thread can finish early once an event arrives.
                case Reply::nothing: events.nextFor(10s); return channel->close();
            }
        });
    }

    std::function<Reply(const std::string&)> policy_;
    std::mutex lock_;
    std::vector<std::thread> threads_;
    std::vector<std::string> presented_;
    int channels_ = 0;
    int plain_ = 0;
    // Declared last so that the policy, lock and lists its callback uses are constructed before it
    // and destroyed after it.
    qm::channel::HostListener listener_;
};

// Makes numbered tokens, "qmg1.grant-0" upwards, so that order can be checked and a policy can
// answer by the ending.
std::vector<std::string> grants(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("qmg1.grant-" + std::to_string(i));
    return out;
}

const DeviceIdentity phone = DeviceIdentity::generate("Phone");

TEST(GrantPresenter, NothingToPresentOrNowhereToGo) {
    ScriptedMac mac([](const std::string&) { return Reply::accept; });
    EXPECT_FALSE(GrantPresenter::present({}, {mac.target()}, mac.key(), phone, 2s));
    EXPECT_FALSE(GrantPresenter::present(grants(1), {}, mac.key(), phone, 2s));
    // A stray connection would arrive asynchronously, so it gets a moment to show up before the
    // count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(mac.channels(), 0);
}

TEST(GrantPresenter, EightGrantsGoToTheEndpointThatAnswered) {
    ScriptedMac mac([](const std::string&) { return Reply::accept; });
    ScriptedMac later([](const std::string&) { return Reply::accept; });
    const ConnectTarget closed{"127.0.0.1", qm::test::closedLoopbackPort()};
    // Ten grants are offered but eight are expected to arrive, the first eight in order. The
    // closed port gives no answer and is passed over; once the second endpoint has answered, the
    // third is not contacted.
    EXPECT_TRUE(GrantPresenter::present(grants(10), {closed, mac.target(), later.target()}, mac.key(), phone, 2s));
    EXPECT_EQ(mac.presented(), std::vector<std::string>(grants(8)));
    EXPECT_EQ(mac.plainChannels(), 0) << "every channel announces an invite admission";
    EXPECT_EQ(later.channels(), 0);
}

TEST(GrantPresenter, AMacProvingAnotherKeyIsSentNothing) {
    ScriptedMac impostor([](const std::string&) { return Reply::accept; });
    ScriptedMac mac([](const std::string&) { return Reply::accept; });
    // The first server has its own generated identity, so the key it proves differs from the
    // expected one. Its channel may open, but no token may be sent over it, and both grants must
    // still reach the right server.
    EXPECT_TRUE(GrantPresenter::present(grants(2), {impostor.target(), mac.target()}, mac.key(), phone, 2s));
    // A lower bound is used because the number of attempts made on the wrong server is not part of
    // what is tested.
    EXPECT_GE(impostor.channels(), 1);
    EXPECT_TRUE(impostor.presented().empty());
    EXPECT_EQ(mac.presented(), grants(2));
}

TEST(GrantPresenter, AnswersAndNonAnswers) {
    // Accepted first, refused second: accepted overall.
    {
        // The policy accepts "qmg1.grant-0" and refuses "qmg1.grant-1", so one acceptance is
        // enough for a true result.
        ScriptedMac mac([](const std::string& g) { return g.ends_with("-0") ? Reply::accept : Reply::refuse; });
        EXPECT_TRUE(GrantPresenter::present(grants(2), {mac.target()}, mac.key(), phone, 2s));
    }
    // Another id counts as a refusal; a refusal is an answer, so the second endpoint is not tried.
    {
        ScriptedMac mac([](const std::string&) { return Reply::otherId; });
        ScriptedMac spare([](const std::string&) { return Reply::accept; });
        EXPECT_FALSE(GrantPresenter::present(grants(1), {mac.target(), spare.target()}, mac.key(), phone, 2s));
        EXPECT_EQ(spare.channels(), 0);
    }
    // A Mac that closes without answering gives no answer: the next endpoint is tried.
    {
        ScriptedMac mac([](const std::string&) { return Reply::accept; });
        // The same Mac at another address, closing without a word.
        ScriptedMac closing([](const std::string&) { return Reply::closeSilently; }, mac.identity);
        EXPECT_TRUE(GrantPresenter::present(grants(1), {closing.target(), mac.target()}, mac.key(), phone, 2s));
        // The grant was delivered here and then again to the next endpoint, so one token can be
        // presented more than once when the first delivery brings no answer.
        EXPECT_EQ(closing.presented(), grants(1));
        EXPECT_EQ(mac.presented(), grants(1));
    }
    // A silent Mac: every attempt ends at the time limit, and nothing is accepted.
    {
        ScriptedMac silent([](const std::string&) { return Reply::nothing; });
        const auto start = std::chrono::steady_clock::now();
        // With a limit of 0.5 seconds, two grants on one endpoint need about one second in total.
        EXPECT_FALSE(GrantPresenter::present(grants(2), {silent.target()}, silent.key(), phone, 0.5s));
        EXPECT_EQ(silent.presented(), grants(2)) << "each grant was tried on the endpoint";
        // The bound is loose for slow machines but stays below the server's ten-second wait, so a
        // run that ends just because the server gave up would fail.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    }
}

}  // namespace
