// The desktop relay rooms against this tree's relay service over TLS on loopback: a paired
// device comes through its room and is handed on with the log line, another device in that room
// is closed without a word and the room opens again, and changing the rooms wanted stops,
// starts or (for a changed admission) restarts their tasks.
#include "host/sharing/desktop_sharing/desktop_relay_listener.h"
#include "kit/channel/secure_channel.h"
#include "kit/relay/desktop_relay_transport.h"
#include "kit/runtime/manual_executor.h"
#include "kit/wire/wire_message.h"
#include "tests/host/server/sessions/retiring_executor.h"
#include "tests/relay/client/test_link.h"
#include "tests/relay/support/test_pki.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace desktop_relay_listener_test {

using namespace std::chrono_literals;
using qm::channel::DeviceIdentity;
using qm::channel::SecureChannel;
using qm::host::desktop::DesktopRelayListener;
using qm::host::desktop::RelayAdmission;
using qm::relay::DesktopRelayTransport;

struct RelayRooms : ::testing::Test {
    void SetUp() override {
        pki = qm::test::make_test_pki(dir.path());
        ASSERT_TRUE(pki.ok);
        auto settings = qm::test::loopback_settings();
        settings.certificate_file = pki.cert_file;
        settings.key_file = pki.key_file;
        relay = std::make_unique<qm::test::RunningRelay>(settings);
        ASSERT_TRUE(relay->ok()) << relay->error();
        at = {"https://127.0.0.1:" + std::to_string(relay->port()), pki.ca_file};
        DesktopRelayListener::Environment env;
        env.executor = &executor;
        env.relay = [this] { return at; };
        env.log = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            logged.emplace_back(line);
        };
        listener = std::make_unique<DesktopRelayListener>(env);
    }
    void TearDown() override { listener.reset(); }

    // Runs the listener's work, virtual time going 10 times faster than real time, until `done`.
    template <class Done>
    bool pump(Done done, std::chrono::seconds bound = 20s) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            executor.runReady();
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
            executor.advance(100ms);
        }
        return false;
    }
    std::future<DesktopRelayTransport::ConnectAttempt::Result> comeIn(const DeviceIdentity& device) {
        return std::async(std::launch::async, [this, device] {
            qm::relay::DesktopRelayConnectOptions options;
            options.relay = at;
            auto attempt = DesktopRelayTransport::connect(capability, device, hostKey(), options);
            return attempt.wait();
        });
    }
    std::vector<std::uint8_t> hostKey() const { return {host.publicKey().begin(), host.publicKey().end()}; }
    std::size_t logCount(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::count(logged.begin(), logged.end(), line);
    }

    qm::test::TempDir dir;
    qm::test::TestPki pki;
    std::unique_ptr<qm::test::RunningRelay> relay;
    qm::relay::RendezvousOptions at;
    qm::runtime::ManualExecutor executor;
    std::mutex mutex;
    std::vector<std::string> logged;
    std::unique_ptr<DesktopRelayListener> listener;
    DeviceIdentity host = DeviceIdentity::generate("Office");
    // Its name carries a right-to-left override and a line end, which no log line may show.
    DeviceIdentity studio = DeviceIdentity::generate("Studio\u202E\n");
    std::vector<std::uint8_t> capability = [this] {
        const auto key = DesktopRelayTransport::pairedCapability(host, std::vector<std::uint8_t>(
                                                                           studio.publicKey().begin(), studio.publicKey().end()));
        return std::vector<std::uint8_t>(key.data(), key.data() + key.size());
    }();
};

TEST_F(RelayRooms, ThePairedDeviceComesInAnotherIsClosedAndTheRoomReopens) {
    std::vector<std::shared_ptr<SecureChannel>> admitted;
    const RelayAdmission paired{std::vector<std::uint8_t>(studio.publicKey().begin(), studio.publicKey().end())};
    listener->update({{capability, paired}}, host, [&](std::shared_ptr<SecureChannel> c) { admitted.push_back(c); });

    // Another key in the paired room: handshaken, then closed without a message.
    const auto stranger = DeviceIdentity::generate("Stranger");
    auto refused = comeIn(stranger);
    ASSERT_TRUE(pump([&] { return refused.wait_for(0s) == std::future_status::ready; }));
    auto strangerResult = refused.get();
    if (strangerResult) {
        auto events = (*strangerResult)->events();
        auto next = events.nextFor(10s);
        ASSERT_TRUE(next);
        EXPECT_FALSE(*next) << "nothing reaches a device the room is not for";
    }
    EXPECT_TRUE(admitted.empty());
    EXPECT_EQ(logCount("authenticated desktop relay with Stranger"), 0u);

    // The room is open again for the paired device.
    auto came = comeIn(studio);
    ASSERT_TRUE(pump([&] { return came.wait_for(0s) == std::future_status::ready && !admitted.empty(); }));
    auto viewer = came.get();
    ASSERT_TRUE(viewer) << "the paired device reaches this computer";
    ASSERT_EQ(admitted.size(), 1u);
    EXPECT_EQ(admitted[0]->peerPublicKey(), std::vector<std::uint8_t>(studio.publicKey().begin(), studio.publicKey().end()));
    EXPECT_EQ(logCount("authenticated desktop relay with Studio"), 1u);

    // The session carries messages both ways through the room.
    admitted[0]->send(qm::wire::msg::DesktopState{"pairing", "Compare the code on both computers."});
    auto events = (*viewer)->events();
    auto next = events.nextFor(10s);
    ASSERT_TRUE(next && *next);

    // Stopping wanting the room leaves the admitted session alone.
    listener->update({}, host, nullptr);
    EXPECT_EQ(listener->running(), 0u);
    (*viewer)->send(qm::wire::msg::DesktopState{"compare", ""});
    auto hostEvents = admitted[0]->events();
    auto heard = hostEvents.nextFor(10s);
    ASSERT_TRUE(heard);
    EXPECT_TRUE(*heard) << "the session goes on";

    // The session ends; wanted again, the room opens and the device comes back.
    admitted[0]->transport()->cancel();
    listener->update({{capability, paired}}, host, [&](std::shared_ptr<SecureChannel> c) { admitted.push_back(c); });
    auto again = comeIn(studio);
    ASSERT_TRUE(pump([&] { return admitted.size() == 2; }));
    EXPECT_TRUE(again.get());
}

TEST_F(RelayRooms, AChangedAdmissionRestartsTheRoom) {
    std::vector<std::shared_ptr<SecureChannel>> admitted;
    const auto admit = [&](std::shared_ptr<SecureChannel> c) { admitted.push_back(c); };
    // An invite room refuses a paired device's ordinary handshake.
    listener->update({{capability, RelayAdmission{}}}, host, admit);
    listener->update({{capability, RelayAdmission{}}}, host, admit);
    EXPECT_EQ(listener->running(), 1u);
    auto refused = comeIn(studio);
    ASSERT_TRUE(pump([&] { return refused.wait_for(0s) == std::future_status::ready; }));
    // Refused at the handshake or closed after it: either way nobody is admitted.
    static_cast<void>(refused.get());
    EXPECT_TRUE(admitted.empty());

    // The same room now wanted for the paired device: it is let in by the new rule.
    listener->update({{capability, RelayAdmission{std::vector<std::uint8_t>(studio.publicKey().begin(),
                                                                            studio.publicKey().end())}}},
                     host, admit);
    EXPECT_EQ(listener->running(), 1u);
    auto came = comeIn(studio);
    ASSERT_TRUE(pump([&] { return !admitted.empty(); }));
    EXPECT_TRUE(came.get());
}

// The listener goes while its room is open at the relay, and its executor takes nothing from
// then on: the room's end, which comes on the relay connection's thread, posts nothing to it.
TEST_F(RelayRooms, ARoomEndingAfterTheListenerWentPostsNothing) {
    qm::test::RetiringExecutor late;
    DesktopRelayListener::Environment env;
    env.executor = &late;
    env.relay = [this] { return at; };
    auto own = std::make_unique<DesktopRelayListener>(env);
    const RelayAdmission paired{std::vector<std::uint8_t>(studio.publicKey().begin(), studio.publicKey().end())};
    own->update({{capability, paired}}, host, nullptr);
    for (int i = 0; i < 50; ++i) {
        late.inner.runReady();
        std::this_thread::sleep_for(10ms);
    }
    late.retire();
    own.reset();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(late.latePosts(), 0);
}

}  // namespace desktop_relay_listener_test
