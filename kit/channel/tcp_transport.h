// A channel transport over one TCP connection: outgoing (resolve and connect, no-delay, keep-alive
// after 10 s idle, a bound on the kernel's unsent bytes, retransmissions at most a second apart
// where the kernel can) or adopted from a listener's accepted socket. A connect failure before ready
// is reported as `failed`; Linux sockets have no waiting state. Socket work runs on the queue
// given to start(); send, cancel, remoteHost and isWaiting may be called from any thread.
#pragma once

#include "kit/channel/channel_transport.h"
#include "platform/tcp_backoff/send_backlog.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qm::channel {

class TcpTransport final : public ChannelTransport {
public:
    static constexpr std::size_t maxReceive = 0x40000;
    static constexpr std::chrono::seconds keepAliveIdle{10};
    // Bytes the kernel may hold that it has not sent yet; what is beyond waits in this
    // transport's queue, where the channel counts it.
    static constexpr int unsentLimit = net::unsentLimit;
    // Bytes already handed to cancel() still go out for at most this long before the socket closes.
    static constexpr std::chrono::seconds closeFlushLimit{2};

    static std::shared_ptr<TcpTransport> outgoing(std::string host, std::uint16_t port);
    // Takes ownership of a connected socket descriptor.
    static std::shared_ptr<TcpTransport> adopt(int socketDescriptor);

    ~TcpTransport() override;

    void start(std::shared_ptr<ChannelQueue> queue, StateHandler onState) override;
    void send(Bytes bytes, SendCompletion completion) override;
    void receive(ReceiveCompletion completion) override;
    void cancel() override;
    std::optional<std::string> remoteHost() const override;
    bool isWaiting() const override { return false; }
    // The kernel's unsent bytes of the socket (at most about `unsentLimit`), less those of the
    // write in progress, whose sends are not complete yet.
    std::size_t unsentBelow() const override;
    // Those and what the kernel has sent that the peer has not acknowledged, less the same.
    std::size_t unacknowledgedBelow() const override;

    struct Impl;
    explicit TcpTransport(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::channel
