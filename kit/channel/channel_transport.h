// The byte transport under a secure channel: an ordered, reliable byte stream in both
// directions that reports its connection state through one callback, and may carry
// unreliable datagrams beside the stream. Implementations are shared by reference
// (std::shared_ptr); see each implementation for the threads its calls may come from.
#pragma once

#include "kit/wire/reach_types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace qm::channel {

class ChannelQueue;

// Why a transport cannot carry the stream: a classified connect error (local network denied)
// or the system's error.
using TransportError = std::variant<reach::ConnectError, std::error_code>;

// Words for logs; never contains secrets.
std::string describe(const TransportError& error);

struct TransportState {
    enum class Kind { waiting, failed, ready, cancelled };
    Kind kind = Kind::ready;
    TransportError error;  // waiting and failed only

    static TransportState waiting(TransportError e) { return {Kind::waiting, std::move(e)}; }
    static TransportState failed(TransportError e) { return {Kind::failed, std::move(e)}; }
    static TransportState ready() { return {Kind::ready, std::error_code{}}; }
    static TransportState cancelled() { return {Kind::cancelled, std::error_code{}}; }
    friend bool operator==(const TransportState&, const TransportState&) = default;
};

// Contract every transport keeps:
// - start() is called once, before anything else. From then on each state change is reported
//   through onState; `ready` when the stream can carry data, then possibly `waiting` (path lost
//   for a while), `failed` (given up) or `cancelled` (after cancel()).
// - State reports and receive completions run on the queue given to start(); send completions
//   may run on any thread.
// - send() queues bytes behind earlier sends; the peer receives them in call order. Its
//   completion runs once, when the bytes were handed to the network stack, with the error if not.
// - receive() asks for the next received bytes; its completion runs exactly once with the bytes
//   (absent or empty when none), isComplete when the peer ended its direction, and an error when
//   receiving failed. The caller asks again only after the completion ran.
// - cancel() closes both directions; callable at any time, from any thread, more than once.
// - Every callback is held until it is called.
class ChannelTransport {
public:
    using Bytes = std::vector<std::uint8_t>;
    using StateHandler = std::function<void(TransportState)>;
    using SendCompletion = std::function<void(std::optional<TransportError>)>;
    using ReceiveCompletion =
        std::function<void(std::optional<Bytes> bytes, bool isComplete, std::optional<TransportError> error)>;

    virtual ~ChannelTransport() = default;

    virtual void start(std::shared_ptr<ChannelQueue> queue, StateHandler onState) = 0;
    virtual void send(Bytes bytes, SendCompletion completion) = 0;
    virtual void receive(ReceiveCompletion completion) = 0;
    virtual void cancel() = 0;
    // The peer's host for logs and display, when the transport knows it.
    virtual std::optional<std::string> remoteHost() const = 0;
    // In the waiting state now.
    virtual bool isWaiting() const = 0;
    // One unreliable datagram outside the channel's framing; true when it was handed on.
    virtual bool sendDatagram(std::span<const std::uint8_t> datagram) {
        (void)datagram;
        return false;
    }
    virtual bool supportsDatagrams() const { return false; }
    // Bytes whose sends have completed but which the operating system still holds unsent (a
    // socket's send queue): a backlog the sender no longer counts as its own. Any thread.
    virtual std::size_t unsentBelow() const { return 0; }
    // Bytes of completed sends the peer has not acknowledged yet, sent or not (what is unsent
    // where the transport can't tell more). Any thread.
    virtual std::size_t unacknowledgedBelow() const { return unsentBelow(); }
};

}  // namespace qm::channel
