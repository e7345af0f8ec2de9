// The connection to the inviting Mac during a join: a TCP stream (the direct way) or a WebSocket
// link through the relay service, over TLS or plain to this computer. Sends hand over whole
// buffers (one WebSocket message each); reads cut frames from whatever arrives. Everything
// runs as coroutines on the join's single-threaded io_context; a link has one user at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/join/session.h"

namespace quillmered::join {

namespace asio = boost::asio;

struct ReadOutcome {
    enum class Status { frame, end, error } status = Status::end;
    Frame frame;
    std::string error;
};

class Link {
public:
    virtual ~Link() = default;
    // Writes all the bytes; the transport's error text on failure.
    virtual asio::awaitable<std::optional<std::string>> send(Bytes bytes) = 0;
    // Closes the connection at once; pending operations end with an error.
    virtual void abort() = 0;

    // The next frame, the end of the stream, or an error text.
    asio::awaitable<ReadOutcome> record(FrameReader& reader);

protected:
    enum class More { data, end, error };
    // Receives more bytes into the reader.
    virtual asio::awaitable<More> receive(FrameReader& reader, std::string& error) = 0;
};

// A link not yet connected, so that a deadline can abort its connecting too.
std::shared_ptr<Link> tcp_link(asio::any_io_executor executor);
// Connects a link made by `tcp_link` and turns no-delay on; the system's error text on failure.
asio::awaitable<std::optional<std::string>> connect_tcp(Link& link, const std::string& address, std::uint16_t port);

std::shared_ptr<Link> relay_link(asio::any_io_executor executor);
// Opens a link made by `relay_link` on the relay URL with the bearer token and the "client" role,
// and waits for "ready"; the failure's text otherwise.
asio::awaitable<std::optional<std::string>> open_relay(Link& link, const std::string& url, const std::string& token);

// A timer that calls `expired` once when the time runs out, unless it is dropped first.
class Deadline {
public:
    Deadline(asio::any_io_executor executor, std::chrono::steady_clock::duration limit, std::function<void()> expired);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    bool fired() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillmered::join
