// The relay rooms of a running host (the host driver in its namespace) through this tree's relay
// service over TLS: with access from away on and the relay service in use, a paired device comes
// in through its room and its session runs; another key in that room is closed without a word
// and the room opens again for the paired device.
#include "kit/channel/event_stream.h"
#include "kit/channel/identity_store.h"
#include "kit/relay/desktop_relay_transport.h"
#include "platform/secret_store/file_secret_store.h"
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "tests/host/wiring/host_relay.h"

#include <fstream>

namespace qm::test {
namespace desktop_relay_e2e_test {

using relay::DesktopRelayTransport;

class DesktopRelayEndToEnd : public HostEndToEnd {};

TEST_F(DesktopRelayEndToEnd, APairedDeviceComesInThroughItsRoom) {
    const HostRelay service(net->host, seeds.path(), "127.0.0.1");
    ASSERT_TRUE(service.problem.empty()) << service.problem;
    const relay::RendezvousOptions at{service.base, service.pki.ca_file};
    service.serve(*net);
    auto driver = startDriver();
    const auto seed = makeSeed(seeds, "studio", 3);
    Phone phone(net->lan);
    pair(*driver, phone, seed, "Studio");

    // The host's own key, as its secret store holds it, names the room it shares with the phone.
    channel::IdentityStore identities(std::string(channel::IdentityStore::hostService),
                                      std::make_shared<secret_store::FileSecretStore>(net->secretsFolder()));
    auto host = identities.loadExistingIdentity("Lab Host");
    ASSERT_TRUE(host && host->has_value());
    const auto studio = *channel::DeviceIdentity::fromRawPrivateKey(crypto::ByteView(std::vector<std::uint8_t>(32, 3)), "Studio");
    const auto room = DesktopRelayTransport::pairedCapability(**host, studio.publicKey());
    const std::vector<std::uint8_t> hostKey((*host)->publicKey().begin(), (*host)->publicKey().end());

    // Comes into the room from the host's namespace, as a device away would through the relay.
    const auto comeIn = [&](const channel::DeviceIdentity& who) -> std::shared_ptr<channel::SecureChannel> {
        std::shared_ptr<channel::SecureChannel> opened;
        for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
            driver->writeLine("advance 2");
            driver->waitForText("driver: advanced");
            std::thread([&] {
                EnterNamespace inside(net->host);
                relay::DesktopRelayConnectOptions options;
                options.relay = at;
                options.limit = std::chrono::seconds(4);
                auto result = DesktopRelayTransport::connect(room.view(), who, hostKey, options).wait();
                if (result) opened = *result;
            }).join();
        }
        return opened;
    };

    // Another key in the paired room: closed without a message.
    const auto stranger = channel::DeviceIdentity::generate("Stranger");
    auto refused = comeIn(stranger);
    ASSERT_TRUE(refused) << "the handshake itself completes";
    {
        auto events = refused->events();
        auto next = events.nextFor(10s);
        ASSERT_TRUE(next);
        EXPECT_FALSE(*next) << "nothing reaches a device the room is not for";
    }

    // The paired device: its session runs through the room.
    auto channel = comeIn(studio);
    ASSERT_TRUE(channel) << driver->transcriptText();
    auto events = channel->events();
    auto first = events.nextFor(15s);
    ASSERT_TRUE(first && *first) << driver->transcriptText();
    // The host logs the admission before the session's first message goes out, but its line can
    // reach the driver's output a moment after the device has that message.
    const bool told = driver->waitForText("authenticated desktop relay with Studio", 10s).has_value();
    std::ifstream log(net->logFile());
    const std::string all{std::istreambuf_iterator<char>(log), {}};
    EXPECT_TRUE(told || all.find("authenticated desktop relay with Studio") != std::string::npos)
        << all << driver->transcriptText();
    EXPECT_EQ(all.find("authenticated desktop relay with Stranger"), std::string::npos);
    EXPECT_EQ(driver->transcriptText().find("authenticated desktop relay with Stranger"), std::string::npos);

    // The relay service turned off here: the session it carries ends, the one on the local
    // network goes on.
    const auto started = [&] {
        return driver->transcriptText().find("session started with Studio") !=
               driver->transcriptText().rfind("session started with Studio");
    };
    for (int i = 0; i < 100 && !started(); ++i) driver->readLine(100ms);
    ASSERT_TRUE(started()) << driver->transcriptText();
    driver->writeLine("set hostedRelay false");
    EXPECT_TRUE(driver->waitForText("Quillmere's relay is off: closing the relayed session with Studio"))
        << driver->transcriptText();
    bool ended = false;
    for (const auto until = std::chrono::steady_clock::now() + 15s; !ended && std::chrono::steady_clock::now() < until;) {
        const auto next = events.nextFor(1s);
        ended = next && !*next;
    }
    EXPECT_TRUE(ended) << "the relayed session goes on";
    EXPECT_TRUE(phone.roundTrip(1)) << phone.transcript();
}

}  // namespace desktop_relay_e2e_test
}  // namespace qm::test
