// Test program: one side of a secure channel over real TCP, run as its own process by
// tcp_channel_test. "server <port-file>" accepts one client on 127.0.0.1 (port written to the
// file); "client <port>" connects. Each side sends a ping and a video, file and audio record,
// checks what it receives, and prints what the test compares. The server ends with
// sendThenClose(goodbye); the client reports whether the goodbye came before the close.
#include "kit/channel/secure_channel.h"
#include "kit/channel/tcp_transport.h"
#include "tests/kit/channel/peer_exchange.h"
#include "tests/tools/peer_setup.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace qm::channel;
using Bytes = std::vector<std::uint8_t>;

namespace {

int server(const char* portFile) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
        std::perror("listen");
        return 2;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    {
        std::ofstream(std::string(portFile) + ".tmp") << ntohs(address.sin_port) << "\n";
        std::rename((std::string(portFile) + ".tmp").c_str(), portFile);
    }
    const int connection = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    auto result = SecureChannel::accept(TcpTransport::adopt(connection), *qm::test::peer::identityFrom("", "Host Mac"))->wait();
    if (!result) {
        std::printf("server: accept failed: %s\n", result.error().describe().c_str());
        return 1;
    }
    auto channel = *result;
    std::printf("server code=%s peer=%s fingerprint=%s\n", channel->comparisonCode()->digits().c_str(),
                channel->peerName().c_str(), channel->peerFingerprint().c_str());
    std::fflush(stdout);
    auto events = channel->events();
    if (!test::exchangeRecords(*channel, events, "server", 3000)) return 1;
    // The client closes after the goodbye; its end of stream ends the channel here.
    return test::sayGoodbye(*channel, events, "server") ? 0 : 1;
}

int client(int port) {
    auto identity = *qm::test::peer::identityFrom("", "Phone");
    std::printf("client fingerprint=%s\n", identity.fingerprint().c_str());
    auto result = SecureChannel::connect("127.0.0.1", std::uint16_t(port), identity)->wait();
    if (!result) {
        std::printf("client: connect failed: %s\n", result.error().describe().c_str());
        return 1;
    }
    auto channel = *result;
    std::printf("client code=%s\n", channel->comparisonCode()->digits().c_str());
    auto events = channel->events();
    if (!test::exchangeRecords(*channel, events, "client", 3000)) return 1;
    auto end = test::awaitGoodbye(events);
    if (!end || *end || !end->error().is(ChannelError::Kind::closed)) {
        std::printf("client: no close after goodbye\n");
        return 1;
    }
    std::printf("client goodbye then closed\n");
    channel->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    qm::test::peer::lineBufferedOutput();
    if (argc == 3 && std::strcmp(argv[1], "server") == 0) return server(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "client") == 0) return client(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: channel_peer server <port-file> | client <port>\n");
    return 2;
}
