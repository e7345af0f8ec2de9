// The scripted phone's relay way: it meets a host waiting in a relay room of this tree's relay
// (over TLS with the test CA), pinning the host's key; a wrong key is refused.
#include "kit/channel/event_stream.h"
#include "kit/relay/desktop_relay_transport.h"
#include "tests/host/server/sessions/line_process.h"
#include "tests/relay/client/test_link.h"
#include "tests/relay/support/test_pki.h"
#include "tests/support/test_env.h"
#include "tests/tools/peer_setup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>
#include "tests/support/checkout_dirs.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using relay::DesktopRelayTransport;

const std::string phonePath = qm::test::buildPath("tests/tools/phone/phone");

TEST(ScriptedPhone, MeetsAHostInARelayRoomWithThePinnedKeyOnly) {
    TempDir dir;
    auto pki = make_test_pki(dir.path());
    ASSERT_TRUE(pki.ok);
    auto settings = loopback_settings();
    settings.certificate_file = pki.cert_file;
    settings.key_file = pki.key_file;
    RunningRelay relay(settings);
    ASSERT_TRUE(relay.ok()) << relay.error();
    const std::string base = "https://127.0.0.1:" + std::to_string(relay.port());
    const relay::RendezvousOptions options{base, pki.ca_file};

    const auto host = channel::DeviceIdentity::generate("Relay Host");
    const auto phone = channel::DeviceIdentity::generate("Relay Phone");
    const std::string seed = dir.file("phone.seed");
    std::ofstream(seed, std::ios::binary).write(reinterpret_cast<const char*>(phone.privateKey().data()), 32);
    const auto room = DesktopRelayTransport::pairedCapability(host, phone.publicKey());

    LineProcess process({"/usr/bin/env", "QUILLMERE_RELAY_BASE=" + base, "QUILLMERE_RELAY_CA_FILE=" + pki.ca_file,
                         phonePath});
    const auto report = [&](const std::string& event) -> std::optional<json> {
        auto line = process.waitFor([&](const std::string& l) {
            const json j = json::parse(l, nullptr, false);
            return !j.is_discarded() && j.value("event", "") == event;
        }, 20s);
        if (!line) return std::nullopt;
        return json::parse(*line);
    };

    // A wrong pinned key: refused.
    process.writeLine(json{{"op", "relay"}, {"capability", peer::toHex(room.view())},
                           {"hostKey", peer::toHex(std::vector<std::uint8_t>(32, 9))}, {"seed", seed},
                           {"name", "Relay Phone"}}.dump());
    auto waiting = DesktopRelayTransport::open(room.view(), DesktopRelayTransport::Role::host, options);
    auto opened = waiting.waitFor(10s);
    ASSERT_TRUE(opened && *opened) << process.transcriptText();
    auto refused = channel::SecureChannel::accept(**opened, host);
    auto failed = report("connectFailed");
    ASSERT_TRUE(failed) << process.transcriptText();

    // The right key: the channel opens, the code matches, messages go both ways.
    auto waitingAgain = DesktopRelayTransport::open(room.view(), DesktopRelayTransport::Role::host, options);
    process.writeLine(json{{"op", "relay"}, {"capability", peer::toHex(room.view())},
                           {"hostKey", peer::toHex(host.publicKey())}, {"seed", seed}, {"name", "Relay Phone"}}.dump());
    auto openedAgain = waitingAgain.waitFor(10s);
    ASSERT_TRUE(openedAgain && *openedAgain);
    auto accepted = channel::SecureChannel::accept(**openedAgain, host)->wait();
    ASSERT_TRUE(accepted) << accepted.error().describe();
    auto connected = report("connected");
    ASSERT_TRUE(connected) << process.transcriptText();
    EXPECT_EQ(connected->value("code", ""), (*accepted)->comparisonCode()->digits());
    EXPECT_EQ((*accepted)->peerFingerprint(), phone.fingerprint());
    auto events = (*accepted)->events();
    process.writeLine(R"({"op":"send","message":{"pairingConfirmed":{}}})");
    auto event = events.nextFor(10s);
    ASSERT_TRUE(event && *event && (*event)->message);
    EXPECT_TRUE((*event)->message->is<wire::msg::PairingConfirmed>());
    (*accepted)->sendThenClose(wire::msg::Goodbye{});
    auto goodbye = report("received");
    ASSERT_TRUE(goodbye);
    EXPECT_EQ(goodbye->value("kind", ""), "goodbye");
    EXPECT_TRUE(report("ended"));
}

}  // namespace
}  // namespace qm::test
