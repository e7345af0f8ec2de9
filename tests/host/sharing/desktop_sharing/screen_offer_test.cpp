// This computer's screen offers against a scripted recipient: a real desktop listener on
// loopback whose channels the test reads and answers. The model runs on virtual time, so the two
// minutes of an offer pass at once; the channels are real.
#include "host/sharing/desktop_sharing/desktop_sharing.h"
#include "kit/channel/event_stream.h"
#include "kit/channel/host_listener.h"
#include "kit/channel/secure_channel.h"
#include "kit/coding/base64.h"
#include "kit/runtime/manual_executor.h"
#include "kit/wire/wire_message.h"
#include "tests/host/server/sessions/retiring_executor.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

namespace screen_offer_test {

using namespace std::chrono_literals;
using qm::channel::DeviceIdentity;
using qm::channel::HostListener;
using qm::channel::SecureChannel;
using qm::host::desktop::DesktopSharing;

// A computer that takes desktop channels on a loopback port and keeps them for the test.
struct Recipient {
    explicit Recipient(DeviceIdentity identity = DeviceIdentity::generate("Studio"))
        : key(identity.publicKey().begin(), identity.publicKey().end()),
          listener(std::move(identity), 0, false,
                   [this](std::shared_ptr<SecureChannel> channel) {
                       std::lock_guard lock(mutex);
                       channels.push_back(std::move(channel));
                   },
                   [](qm::channel::ChannelFailure) {}, options()) {
        auto started = listener.start();
        EXPECT_TRUE(started);
        if (started) port = *started;
    }
    static HostListener::Options options() {
        HostListener::Options o;
        o.bindAddress = "127.0.0.1";
        return o;
    }
    std::shared_ptr<SecureChannel> channel(std::size_t index) {
        std::lock_guard lock(mutex);
        return index < channels.size() ? channels[index] : nullptr;
    }

    std::vector<std::uint8_t> key;
    std::mutex mutex;
    std::vector<std::shared_ptr<SecureChannel>> channels;
    HostListener listener;
    std::uint16_t port = 0;
};

struct Offering {
    Offering() {
        qm::host::desktop::DesktopSharingEnvironment env;
        env.executor = &executor;
        env.log = [this](std::string_view line) { logged.emplace_back(line); };
        model = DesktopSharing::make(std::move(env));
    }
    // The channels' last events arrive while the executor still exists.
    ~Offering() {
        model.reset();
        for (int i = 0; i < 40; ++i) {
            executor.runReady();
            std::this_thread::sleep_for(5ms);
        }
    }
    // Runs the model's work until `done` holds (bound: 10 s of real time).
    template <class Done>
    bool pump(Done done) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            executor.runReady();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Runs the model's work for a moment, for what may still arrive.
    void settle() {
        for (int i = 0; i < 60; ++i) {
            executor.runReady();
            std::this_thread::sleep_for(5ms);
        }
    }
    void offerTo(std::uint16_t port) { model->offer("127.0.0.1", port, identity, display); }

    qm::runtime::ManualExecutor executor;
    std::vector<std::string> logged;
    std::shared_ptr<DesktopSharing> model;
    DeviceIdentity identity = DeviceIdentity::generate("Office");
    qm::wire::DisplayInfo display{7, "Studio Display", 5120, 2880};
};

// The next control message a channel receives, or nothing when it ends first (bound 10 s).
std::optional<qm::wire::WireMessage> nextMessage(qm::channel::EventStream& stream) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (auto result = stream.nextFor(deadline - std::chrono::steady_clock::now())) {
        if (!*result) return std::nullopt;
        if ((*result)->kind == qm::channel::ChannelEvent::Kind::control && (*result)->message)
            return *(*result)->message;
    }
    return std::nullopt;
}

bool endsWithin(qm::channel::EventStream& stream) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (auto result = stream.nextFor(deadline - std::chrono::steady_clock::now()))
        if (!*result) return true;
    return false;
}

void accept(SecureChannel& channel) {
    channel.send(qm::wire::msg::DesktopState{"accepted", "Opening the shared display."});
}

TEST(ScreenOffer, ComparedSentOnceAcceptedAndKeptForRedemption) {
    Recipient recipient;
    Offering offering;
    offering.offerTo(recipient.port);
    EXPECT_EQ(offering.model->offerStatus(), "Connecting to the recipient…");
    ASSERT_TRUE(offering.pump([&] { return offering.model->outgoing().has_value(); }));
    EXPECT_EQ(offering.model->offerStatus(), "Offer this display to Studio.");
    EXPECT_FALSE(offering.model->offerSent());
    auto channel = recipient.channel(0);
    ASSERT_TRUE(channel);
    EXPECT_TRUE(channel->desktopSession());
    EXPECT_EQ(channel->comparisonCode(), offering.model->outgoing()->channel->comparisonCode());

    auto stream = channel->events();
    offering.model->sendOffer();
    offering.model->sendOffer();
    EXPECT_TRUE(offering.model->offerSent());
    EXPECT_EQ(offering.model->offerStatus(), "Waiting for the recipient to accept.");
    ASSERT_EQ(offering.model->tickets().size(), 1u);
    const auto message = nextMessage(stream);
    ASSERT_TRUE(message);
    const auto* offer = message->as<qm::wire::msg::DesktopOffer>();
    ASSERT_TRUE(offer);
    EXPECT_TRUE(std::regex_match(offer->token, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(offer->display, "Studio Display");
    const auto& ticket = offering.model->tickets().at(offer->token);
    EXPECT_EQ(ticket.display, 7u);
    EXPECT_EQ(ticket.peer, recipient.key);
    EXPECT_EQ(ticket.until, offering.executor.wallNow() + 120s);

    // Only one desktopOffer went out for the two clicks.
    accept(*channel);
    ASSERT_TRUE(offering.pump([&] { return !offering.model->outgoing(); }));
    EXPECT_EQ(offering.model->offerStatus(), "Studio accepted the screen.");
    EXPECT_FALSE(nextMessage(stream)) << "the channel closes after the one offer";
    EXPECT_EQ(offering.model->tickets().count(offer->token), 1u);
    offering.executor.advance(121s);
    EXPECT_EQ(offering.model->offerStatus(), "Studio accepted the screen.") << "an accepted offer does not expire";
}

TEST(ScreenOffer, AnAnswerOnAWithdrawnOfferChangesNothing) {
    Recipient recipient;
    Offering offering;
    offering.offerTo(recipient.port);
    ASSERT_TRUE(offering.pump([&] { return offering.model->outgoing().has_value(); }));
    offering.model->sendOffer();
    const auto oldToken = offering.model->outgoing()->token;
    auto oldChannel = recipient.channel(0);
    ASSERT_TRUE(oldChannel);

    // The old recipient's "accepted" has arrived but not yet been handled when a new offer
    // replaces the waiting one: its ticket goes, its channel closes, and the answer is void.
    accept(*oldChannel);
    std::this_thread::sleep_for(300ms);
    offering.offerTo(recipient.port);
    EXPECT_EQ(offering.model->offerStatus(), "Connecting to the recipient…");
    EXPECT_EQ(offering.model->tickets().count(oldToken), 0u);
    offering.executor.runReady();
    // The old answer changed nothing; the new attempt may have connected meanwhile.
    const auto status = offering.model->offerStatus();
    EXPECT_TRUE(status == "Connecting to the recipient…" || status == "Offer this display to Studio.") << status;
    ASSERT_TRUE(offering.pump([&] { return offering.model->outgoing().has_value(); }));
    // Let whatever the old channel still delivers arrive.
    offering.settle();
    EXPECT_TRUE(offering.model->outgoing().has_value());
    EXPECT_EQ(offering.model->offerStatus(), "Offer this display to Studio.");

    // Cancel: the state is idle and the later expiry of either attempt changes nothing.
    offering.model->withdrawOffer("");
    offering.executor.advance(200s);
    EXPECT_EQ(offering.model->offerStatus(), "");
    EXPECT_TRUE(offering.model->tickets().empty());
}

TEST(ScreenOffer, OutcomesWithoutAcceptance) {
    // The recipient closes before accepting: the ticket goes.
    {
        Recipient recipient;
        Offering offering;
        offering.offerTo(recipient.port);
        ASSERT_TRUE(offering.pump([&] { return offering.model->outgoing().has_value(); }));
        offering.model->sendOffer();
        auto channel = recipient.channel(0);
        channel->send(qm::wire::msg::DesktopState{"ended", "Sharing ended."});
        channel->transport()->cancel();
        ASSERT_TRUE(offering.pump([&] { return !offering.model->outgoing(); }));
        EXPECT_EQ(offering.model->offerStatus(), "The recipient closed the offer.");
        EXPECT_TRUE(offering.model->tickets().empty());
    }
    // Nobody answers: two minutes after the offer was sent it expires, closing the channel.
    {
        Recipient recipient;
        Offering offering;
        offering.offerTo(recipient.port);
        ASSERT_TRUE(offering.pump([&] { return offering.model->outgoing().has_value(); }));
        offering.executor.advance(100s);
        offering.model->sendOffer();
        auto stream = recipient.channel(0)->events();
        offering.executor.advance(119s);
        EXPECT_EQ(offering.model->offerStatus(), "Waiting for the recipient to accept.");
        offering.executor.advance(1s);
        EXPECT_EQ(offering.model->offerStatus(), "The offer expired.");
        EXPECT_TRUE(offering.model->tickets().empty());
        EXPECT_TRUE(endsWithin(stream));
    }
    // Nothing listens: unreachable at once, and the expiry still comes at its time.
    {
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(probe);
        Offering offering;
        offering.offerTo(ntohs(address.sin_port));
        ASSERT_TRUE(offering.pump([&] { return offering.model->offerStatus() != "Connecting to the recipient…"; }));
        EXPECT_EQ(offering.model->offerStatus(), "The recipient could not be reached.");
        offering.executor.advance(120s);
        EXPECT_EQ(offering.model->offerStatus(), "The offer expired.");
    }
}

TEST(ScreenOffer, AnOfferToThisComputerItselfFailsAtOnce) {
    Offering offering;
    Recipient self(offering.identity);
    offering.offerTo(self.port);
    ASSERT_TRUE(offering.pump([&] { return offering.model->offerStatus() != "Connecting to the recipient…"; }));
    EXPECT_EQ(offering.model->offerStatus(), "The recipient could not be reached.");
    EXPECT_FALSE(offering.model->outgoing());
    EXPECT_TRUE(offering.model->tickets().empty());
    ASSERT_FALSE(offering.logged.empty());
    EXPECT_NE(offering.logged.back().find("reached this computer itself"), std::string::npos);
}

// The model goes while its offer's channel is open, and its executor takes nothing from then on:
// the channel's end, which comes on the channel's thread, posts nothing to it.
TEST(ScreenOffer, ChannelsEndingAfterTheModelWentPostNothing) {
    Recipient recipient;
    qm::test::RetiringExecutor executor;
    qm::host::desktop::DesktopSharingEnvironment env;
    env.executor = &executor;
    auto model = DesktopSharing::make(std::move(env));
    const auto identity = DeviceIdentity::generate("Office");
    const qm::wire::DisplayInfo display{7, "Studio Display", 5120, 2880};
    model->offer("127.0.0.1", recipient.port, identity, display);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!model->outgoing() && std::chrono::steady_clock::now() < until) {
        executor.inner.runReady();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(model->outgoing());
    auto channel = recipient.channel(0);
    ASSERT_TRUE(channel);
    auto stream = channel->events();

    executor.retire();
    model.reset();
    EXPECT_TRUE(endsWithin(stream));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(executor.latePosts(), 0);
}

TEST(ScreenOffer, ForgettingTheRecipientOrStoppingWithdraws) {
    Recipient recipient;
    Offering offering;
    offering.offerTo(recipient.port);
    ASSERT_TRUE(offering.pump([&] { return offering.model->outgoing().has_value(); }));
    offering.model->sendOffer();
    // Another computer forgotten leaves the offer alone.
    offering.model->forgetGrant("b3RoZXI=");
    EXPECT_TRUE(offering.model->offerSent());
    offering.model->forgetGrant(qm::coding::base64Encode(offering.model->outgoing()->channel->peerPublicKey()));
    EXPECT_EQ(offering.model->offerStatus(), "The offer was withdrawn: you forgot that computer.");
    EXPECT_FALSE(offering.model->outgoing());
    EXPECT_TRUE(offering.model->tickets().empty());

    offering.model->stopAll();
    EXPECT_EQ(offering.model->offerStatus(), "Sharing stopped, so the offer was withdrawn.");
}

}  // namespace screen_offer_test
