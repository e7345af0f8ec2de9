#include "kit/rfb/tcp_byte_stream.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kit/coding/rfb_error.h"

namespace qm::rfb {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<std::shared_ptr<TcpByteStream>> TcpByteStream::connect(std::string host, std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto results = co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                   asio::use_awaitable);
    tcp::socket socket(executor);
    co_await asio::async_connect(socket, results, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    co_return std::make_shared<TcpByteStream>(std::move(socket));
}

TcpByteStream::TcpByteStream(tcp::socket socket)
    : socket_(std::move(socket)), chunk_(std::make_unique_for_overwrite<std::uint8_t[]>(receiveChunk)) {
    boost::system::error_code ec;
    auto endpoint = socket_.remote_endpoint(ec);
    if (!ec) remote_ = endpoint;
}

TcpByteStream::~TcpByteStream() {
    boost::system::error_code ec;
    socket_.close(ec);
}

void TcpByteStream::fail(std::exception_ptr error) {
    std::lock_guard guard(lock_);
    if (!failure_) failure_ = std::move(error);
}

std::exception_ptr TcpByteStream::failure() const {
    std::lock_guard guard(lock_);
    return failure_;
}

asio::awaitable<Bytes> TcpByteStream::read(std::size_t count) {
    auto self = shared_from_this();  // keeps the stream while the read is suspended
    if (count > bufferLimit) {
        fail(std::make_exception_ptr(RFBError::protocolError("VNC data exceeded the receive limit")));
        close();
    }
    while (buffer_.size() - offset_ < count) {
        if (auto error = failure()) std::rethrow_exception(error);
        if (offset_ > 0) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
            offset_ = 0;
        }
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk_.get(), receiveChunk),
                                                        asio::as_tuple(asio::use_awaitable));
        buffer_.insert(buffer_.end(), chunk_.get(), chunk_.get() + n);
        if (!ec) continue;
        auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (closed_ || ec == asio::error::eof || ec == asio::error::connection_reset) {
            fail(std::make_exception_ptr(ByteStreamError{}));
        } else if (cancelled != asio::cancellation_type::none) {
            fail(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
        } else {
            fail(std::make_exception_ptr(boost::system::system_error(ec)));
        }
    }
    Bytes out(buffer_.begin() + static_cast<std::ptrdiff_t>(offset_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(offset_ + count));
    offset_ += count;
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    co_return out;
}

void TcpByteStream::write(Bytes data) {
    // Writes queued before close() still leave; later ones go nowhere.
    if (data.empty() || closed_) return;
    asio::post(socket_.get_executor(), [self = shared_from_this(), data = std::move(data)]() mutable {
        if (self->shutDown_) return;
        self->outgoing_.push_back(std::move(data));
        if (!self->writing_) self->writeNext();
    });
}

void TcpByteStream::writeNext() {
    writing_ = true;
    asio::async_write(socket_, asio::buffer(outgoing_.front()),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          if (ec) {
                              self->fail(std::make_exception_ptr(boost::system::system_error(ec)));
                              self->outgoing_.clear();
                          } else {
                              self->outgoing_.pop_front();
                          }
                          if (!self->outgoing_.empty()) return self->writeNext();
                          self->writing_ = false;
                          if (self->closeWhenSent_) self->shutDown();
                      });
}

void TcpByteStream::shutDown() {
    shutDown_ = true;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
}

void TcpByteStream::close() {
    if (closed_.exchange(true)) return;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->fail(std::make_exception_ptr(ByteStreamError{}));
        // Ends a pending read at once; the socket closes when the queued writes have left.
        boost::system::error_code ec;
        self->socket_.shutdown(tcp::socket::shutdown_receive, ec);
        if (self->writing_) {
            self->closeWhenSent_ = true;
        } else {
            self->shutDown();
        }
    });
}

std::optional<std::string> TcpByteStream::remoteHost() const {
    if (!remote_) return std::nullopt;
    std::string text = remote_->address().to_string();
    if (auto percent = text.find('%'); percent != std::string::npos) text.resize(percent);
    return text;
}

std::optional<asio::ip::address> TcpByteStream::remoteAddress() const {
    if (!remote_) return std::nullopt;
    return remote_->address();
}

std::optional<std::uint16_t> TcpByteStream::remotePort() const {
    if (!remote_) return std::nullopt;
    return remote_->port();
}

}  // namespace qm::rfb
