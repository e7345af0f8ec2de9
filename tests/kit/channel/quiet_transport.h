// A TCP transport for test peers that can stop reading: once told, it takes no more bytes from
// its socket, so what the far side sends piles up there. Its socket may be given a small receive
// buffer so that this happens soon. IPv4 numeric addresses only.
#pragma once

#include "kit/channel/tcp_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>

namespace qm::test {

class QuietTransport final : public channel::ChannelTransport {
public:
    // Connects from `source` (empty: any) to host:port.
    QuietTransport(const std::string& source, const std::string& host, std::uint16_t port, int receiveBuffer = 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        if (!source.empty()) {
            ::inet_pton(AF_INET, source.c_str(), &address.sin_addr);
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        inner_ = channel::TcpTransport::adopt(fd);
    }

    void start(std::shared_ptr<channel::ChannelQueue> queue, StateHandler onState) override {
        inner_->start(std::move(queue), std::move(onState));
    }
    void send(Bytes bytes, SendCompletion completion) override { inner_->send(std::move(bytes), std::move(completion)); }
    // Called on the channel's queue.
    void receive(ReceiveCompletion completion) override {
        if (quiet) held_ = std::move(completion);
        else inner_->receive(std::move(completion));
    }
    void cancel() override { inner_->cancel(); }
    std::optional<std::string> remoteHost() const override { return inner_->remoteHost(); }
    bool isWaiting() const override { return false; }

    // From the next read on, nothing more is read.
    std::atomic<bool> quiet{false};

private:
    std::shared_ptr<channel::ChannelTransport> inner_;
    ReceiveCompletion held_;
};

}  // namespace qm::test
