#include "kit/rfb/byte_stream.h"

namespace qm::rfb {

namespace {

template <class U>
U bigEndian(const Bytes& b) {
    U v = 0;
    for (std::uint8_t byte : b) v = static_cast<U>((v << 8) | byte);
    return v;
}

}  // namespace

boost::asio::awaitable<std::uint8_t> ByteStream::u8() { co_return (co_await read(1))[0]; }
boost::asio::awaitable<std::uint16_t> ByteStream::u16() { co_return bigEndian<std::uint16_t>(co_await read(2)); }
boost::asio::awaitable<std::uint32_t> ByteStream::u32() { co_return bigEndian<std::uint32_t>(co_await read(4)); }
boost::asio::awaitable<std::int32_t> ByteStream::s32() { co_return static_cast<std::int32_t>(co_await u32()); }
boost::asio::awaitable<std::uint64_t> ByteStream::u64() { co_return bigEndian<std::uint64_t>(co_await read(8)); }

}  // namespace qm::rfb
