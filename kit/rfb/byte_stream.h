// The ordered, reliable byte stream that the remote-screen client, its logins and the encrypted
// record layer read and write: a caller asks for an exact number of bytes and suspends until they
// are there. The plain TCP stream and the record layer both implement it, so the client does not
// notice when a login switches encryption on.
//
// Threads: reads run as Asio coroutines on the stream's own executor (one io_context thread per
// client), one read outstanding at a time; write() and close() may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace qm::rfb {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The peer ended the stream, or the stream was closed.
struct ByteStreamError : std::exception {
    enum class Kind { closed };
    Kind kind = Kind::closed;
    const char* what() const noexcept override { return "The connection was closed"; }
    friend bool operator==(const ByteStreamError& a, const ByteStreamError& b) { return a.kind == b.kind; }
};

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Exactly `count` bytes in stream order, or throws (ByteStreamError, RFBError, or the
    // transport's boost::system::system_error). A count of 0 returns at once. Cancelling the
    // reading coroutine fails the stream for good.
    virtual boost::asio::awaitable<Bytes> read(std::size_t count) = 0;
    // Queues the bytes for sending in call order; a failure to send surfaces through later reads.
    virtual void write(Bytes data) = 0;
    // Ends the stream; a pending read and every later read the buffered bytes cannot satisfy throw.
    virtual void close() = 0;

    // Big-endian readers over read().
    boost::asio::awaitable<std::uint8_t> u8();
    boost::asio::awaitable<std::uint16_t> u16();
    boost::asio::awaitable<std::uint32_t> u32();
    boost::asio::awaitable<std::int32_t> s32();
    boost::asio::awaitable<std::uint64_t> u64();
};

// A stream framed in records: the rest of the record the last read came from can be dropped, so
// that a reader can pass over a message it does not understand.
class RecordByteStream : public ByteStream {
public:
    virtual void discardRestOfRecord() = 0;
};

}  // namespace qm::rfb
