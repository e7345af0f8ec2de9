// Test program: one side of a secure channel over real TCP, run as its own process by
// tcp_channel_test. "server <port-file>" accepts one client on 127.0.0.1 (port written to the
// file); "client <port>" connects. Each side sends a ping and a video, file and audio record,
// checks what it receives, and prints what the test compares. The server ends with
// sendThenClose(goodbye); the client reports whether the goodbye came before the close.
#include "kit/channel/secure_channel.h"
#include "kit/channel/tcp_transport.h"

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

bool exchange(SecureChannel& channel, EventStream& events, const char* side) {
    channel.send(qm::wire::msg::Ping{});
    channel.sendVideo(Bytes(3000, 1));
    channel.sendFileData(Bytes(24 + 100, 2));
    channel.sendAudio(Bytes(200, 3));
    const ChannelEvent::Kind expected[] = {ChannelEvent::Kind::control, ChannelEvent::Kind::video,
                                           ChannelEvent::Kind::file, ChannelEvent::Kind::audio};
    const std::size_t sizes[] = {0, 3000, 124, 200};
    for (int i = 0; i < 4; ++i) {
        auto event = events.nextFor(std::chrono::seconds(5));
        if (!event || !*event) {
            std::printf("%s: missing event %d\n", side, i);
            return false;
        }
        if ((*event)->kind != expected[i] || (i > 0 && (*event)->bytes.size() != sizes[i]) ||
            (i == 0 && !(*event)->message->is<qm::wire::msg::Ping>())) {
            std::printf("%s: wrong event %d\n", side, i);
            return false;
        }
        std::printf("%s received kind %d\n", side, int((*event)->kind));
    }
    return true;
}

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
    auto result = SecureChannel::accept(TcpTransport::adopt(connection), DeviceIdentity::generate("Host Mac"))->wait();
    if (!result) {
        std::printf("server: accept failed: %s\n", result.error().describe().c_str());
        return 1;
    }
    auto channel = *result;
    std::printf("server code=%s peer=%s fingerprint=%s\n", channel->comparisonCode()->digits().c_str(),
                channel->peerName().c_str(), channel->peerFingerprint().c_str());
    std::fflush(stdout);
    auto events = channel->events();
    if (!exchange(*channel, events, "server")) return 1;
    channel->sendThenClose(qm::wire::msg::Goodbye{});
    // The client closes after the goodbye; its end of stream ends the channel here.
    auto end = events.nextFor(std::chrono::seconds(5));
    std::printf("server done\n");
    return end && !*end ? 0 : 1;
}

int client(int port) {
    auto identity = DeviceIdentity::generate("Phone");
    std::printf("client fingerprint=%s\n", identity.fingerprint().c_str());
    auto result = SecureChannel::connect("127.0.0.1", std::uint16_t(port), identity)->wait();
    if (!result) {
        std::printf("client: connect failed: %s\n", result.error().describe().c_str());
        return 1;
    }
    auto channel = *result;
    std::printf("client code=%s\n", channel->comparisonCode()->digits().c_str());
    auto events = channel->events();
    if (!exchange(*channel, events, "client")) return 1;
    auto goodbye = events.nextFor(std::chrono::seconds(5));
    if (!goodbye || !*goodbye || !(*goodbye)->message || !(*goodbye)->message->is<qm::wire::msg::Goodbye>()) {
        std::printf("client: no goodbye\n");
        return 1;
    }
    auto end = events.nextFor(std::chrono::seconds(5));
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
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 3 && std::strcmp(argv[1], "server") == 0) return server(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "client") == 0) return client(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: channel_peer server <port-file> | client <port>\n");
    return 2;
}
