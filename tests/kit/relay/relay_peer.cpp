// Test program: one side of a secure channel through a relay room, run as its own process by
// desktop_relay_transport_test. The relay's address and CA come from the usual settings
// (environment and configuration file).
//   host <seed-file> <capability-hex>: waits in the room as host and accepts one client.
//   client <seed-file> <capability-hex> <host-key-hex>: connects, pinning the host's key.
// Each side sends a ping and a video, file and audio record, checks what it receives and
// prints what the test compares; the host ends with sendThenClose(goodbye). A client whose
// connect fails prints the failure and exits with 3.
#include "kit/reach/relay_setting.h"
#include "kit/relay/desktop_relay_transport.h"
#include "tests/kit/channel/peer_exchange.h"
#include "tests/tools/peer_setup.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace qm::channel;
using qm::relay::DesktopRelayTransport;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::optional<DeviceIdentity> readIdentity(const char* path, std::string name) {
    return qm::test::peer::identityFrom(path, std::move(name));
}

int host(const char* seedFile, const Bytes& capability) {
    auto identity = readIdentity(seedFile, "Host Computer");
    if (!identity) return 2;
    std::printf("host base=%s\n", qm::reach::InviteRendezvous::defaultRelay().c_str());
    auto opened = DesktopRelayTransport::open(capability, DesktopRelayTransport::Role::host).waitFor(std::chrono::seconds(15));
    if (!opened || !*opened) {
        std::printf("host: open failed: %s\n", opened ? opened->error().describe().c_str() : "no room in time");
        return 1;
    }
    auto result = SecureChannel::accept(**opened, *identity)->wait();
    if (!result) {
        std::printf("host: accept failed: %s\n", result.error().describe().c_str());
        return 1;
    }
    auto channel = *result;
    std::printf("host code=%s peer=%s fingerprint=%s\n", channel->comparisonCode()->digits().c_str(),
                channel->peerName().c_str(), channel->peerFingerprint().c_str());
    auto events = channel->events();
    if (!qm::channel::test::exchangeRecords(*channel, events, "host", 70000)) return 1;
    return qm::channel::test::sayGoodbye(*channel, events, "host") ? 0 : 1;
}

int client(const char* seedFile, const Bytes& capability, const Bytes& hostKey) {
    auto identity = readIdentity(seedFile, "Phone");
    if (!identity) return 2;
    std::printf("client base=%s fingerprint=%s\n", qm::reach::InviteRendezvous::defaultRelay().c_str(),
                identity->fingerprint().c_str());
    auto result = DesktopRelayTransport::connect(capability, *identity, hostKey).wait();
    if (!result) {
        const auto* error = result.error().get<ChannelError>();
        const bool badKey = error && error->kind == ChannelError::Kind::handshake &&
                            error->handshakeError.kind == HandshakeError::Kind::badKey;
        std::printf("client: connect failed%s: %s\n", badKey ? " (badKey)" : "", result.error().describe().c_str());
        return 3;
    }
    auto channel = *result;
    std::printf("client code=%s\n", channel->comparisonCode()->digits().c_str());
    auto events = channel->events();
    if (!qm::channel::test::exchangeRecords(*channel, events, "client", 70000)) return 1;
    auto end = qm::channel::test::awaitGoodbye(events);
    if (!end || *end) {
        std::printf("client: no end after goodbye\n");
        return 1;
    }
    std::printf("client goodbye then end\n");
    channel->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    qm::test::peer::lineBufferedOutput();
    auto capability = argc >= 4 ? qm::test::peer::fromHex(argv[3]) : std::nullopt;
    if (argc == 4 && std::strcmp(argv[1], "host") == 0 && capability) return host(argv[2], *capability);
    if (argc == 5 && std::strcmp(argv[1], "client") == 0 && capability) {
        if (auto hostKey = qm::test::peer::fromHex(argv[4])) return client(argv[2], *capability, *hostKey);
    }
    std::fprintf(stderr, "usage: relay_peer host <seed-file> <capability-hex> | client <seed-file> <capability-hex> <host-key-hex>\n");
    return 2;
}
