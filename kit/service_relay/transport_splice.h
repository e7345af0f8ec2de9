// Copies bytes both ways between two transports until either side ends or fails, counting
// what it handed on. No half-close: the end of one direction ends both. Any thread; the
// transports run on the splice's own queue, close() may be called from anywhere, any number
// of times, and runs the close callback once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kit/runtime/channel_queue.h"
#include "kit/channel/channel_transport.h"

namespace qm::service_relay {

class TransportSplice : public std::enable_shared_from_this<TransportSplice> {
public:
    static std::shared_ptr<TransportSplice> make(std::shared_ptr<channel::ChannelTransport> a,
                                                 std::shared_ptr<channel::ChannelTransport> b, std::string label);

    void start(std::function<void()> onClose);
    void close();
    bool isClosed() const;
    std::uint64_t aToB() const;
    std::uint64_t bToA() const;

private:
    TransportSplice(std::shared_ptr<channel::ChannelTransport> a, std::shared_ptr<channel::ChannelTransport> b,
                    std::string label);
    void pump(bool forward);

    std::shared_ptr<channel::ChannelTransport> a_, b_;
    std::shared_ptr<channel::ChannelQueue> queue_;
    mutable std::mutex lock_;
    bool closed_ = false;
    std::function<void()> onClose_;
    std::uint64_t aToB_ = 0, bToA_ = 0;
    bool aReady_ = false, bReady_ = false;
};

}  // namespace qm::service_relay
