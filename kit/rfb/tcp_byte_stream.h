// The byte stream over a TCP connection: what the remote-screen client reads and writes until a
// login replaces it with the encrypted record layer.
//
// Threads: the socket lives on the executor it was connected with, which must be run by one
// thread (one io_context thread per client); read() runs there. write() and close() may be called
// from any thread: they post to that executor. Writes leave in call order.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "kit/rfb/byte_stream.h"

namespace qm::rfb {

class TcpByteStream : public ByteStream, public std::enable_shared_from_this<TcpByteStream> {
public:
    // Most bytes one receive takes, and most bytes the stream holds for its reader.
    static constexpr std::size_t receiveChunk = 0x100000;
    static constexpr std::size_t bufferLimit = 188743680;

    // Resolves `host` (a name or an address literal) and connects to the first address that
    // answers; a refused or unreachable connection fails at once with the socket's error.
    static boost::asio::awaitable<std::shared_ptr<TcpByteStream>> connect(std::string host, std::uint16_t port);

    explicit TcpByteStream(boost::asio::ip::tcp::socket socket);
    ~TcpByteStream() override;

    boost::asio::awaitable<Bytes> read(std::size_t count) override;
    void write(Bytes data) override;
    void close() override;

    // The peer's address as text without a "%scope" suffix; nothing when not connected.
    std::optional<std::string> remoteHost() const;
    std::optional<boost::asio::ip::address> remoteAddress() const;
    std::optional<std::uint16_t> remotePort() const;

private:
    void fail(std::exception_ptr error);
    std::exception_ptr failure() const;
    void writeNext();
    void shutDown();

    boost::asio::ip::tcp::socket socket_;
    std::optional<boost::asio::ip::tcp::endpoint> remote_;
    Bytes buffer_;
    std::size_t offset_ = 0;
    std::unique_ptr<std::uint8_t[]> chunk_;
    std::deque<Bytes> outgoing_;  // executor only
    bool writing_ = false;        // executor only
    bool closeWhenSent_ = false;  // executor only
    bool shutDown_ = false;       // executor only
    std::atomic<bool> closed_{false};
    mutable std::mutex lock_;     // guards failure_
    std::exception_ptr failure_;
};

}  // namespace qm::rfb
