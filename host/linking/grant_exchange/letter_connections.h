// The TCP side of the grant letter exchange: a listener bound to this computer's overlay IPv4
// address (and to the tunnel's interface, so the same address arriving on another interface is
// never taken), the served side of one accepted connection, and the calling side of one letter.
// Sockets live on the process's Asio runtime; every callback runs on the given main executor.
// No log lines: failures only end the one connection.
#pragma once

#include "kit/coding/json_coding.h"
#include "kit/coding/expected.h"
#include "kit/reach/rendezvous_error.h"
#include "kit/runtime/executor.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qm::host {

using LetterResult = Expected<coding::Bytes, reach::RendezvousError>;

// What deadlines answer with: the connection is cancelled and the wait fails with "No answer.".
inline constexpr std::string_view noAnswerText = "No answer.";

// One accepted connection. Nothing is read until readFrame; cancel closes it (also one never read).
class LetterConnection {
public:
    virtual ~LetterConnection() = default;
    // Reads one frame under the deadline; `done` on the main executor, once.
    virtual void readFrame(std::chrono::milliseconds deadline, std::function<void(LetterResult)> done) = 0;
    // Writes one frame under the deadline; `done(true)` once it was handed to the network.
    virtual void writeFrame(coding::Bytes body, std::chrono::milliseconds deadline, std::function<void(bool)> done) = 0;
    virtual void cancel() = 0;
};

class LetterListener {
public:
    struct Options {
        std::string address;  // IPv4 text
        std::uint16_t port = 0;
        std::string device;  // the interface the listener is bound to; none when empty
        // Connections served at once (each may hold a frame for its deadline); more are closed
        // as soon as they are accepted.
        std::size_t maxConnections = 16;
    };
    // Accepted connections with the remote IPv4 address as dotted text; `failed` once when the
    // listener stops working after it opened.
    using Accepted = std::function<void(std::string remoteAddress, std::shared_ptr<LetterConnection>)>;

    // Opens the listener; nothing and the reason when the address is no IPv4 address or the
    // socket cannot be bound.
    static std::unique_ptr<LetterListener> open(runtime::Executor& executor, const Options& options, Accepted accepted,
                                                std::function<void()> failed, std::string* problem = nullptr);
    virtual ~LetterListener() = default;
    // The port bound (the given one, or the system's choice for port 0).
    virtual std::uint16_t port() const = 0;
};

// Connects to the address (IPv4 text) and port from `source` (this computer's overlay address,
// which names it to the listener; any when empty), writes the sealed letter as one frame and
// reads the one frame of the answer, all under `deadline`; `done` on the main executor, once. A
// refused or unreachable connection fails at once with the network's error text. The socket is
// made on the calling thread (and so in its network namespace).
void sendLetter(runtime::Executor& executor, const std::string& address, std::uint16_t port, const std::string& source,
                coding::Bytes sealed, std::chrono::milliseconds deadline, std::function<void(LetterResult)> done);

}  // namespace qm::host
