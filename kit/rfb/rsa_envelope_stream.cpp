/*
 * Reads a length field, checks it, then reads and parses that many bytes, turning the error values
 * of RSAEnvelope into exceptions.
 */
#include "kit/rfb/rsa_envelope_stream.h"

namespace qm::rfb {
namespace {

template <class T>
T valueOrThrow(Expected<T, RFBError> result) {
    if (!result) throw result.error();
    return std::move(*result);
}

}  // namespace

boost::asio::awaitable<RSAEnvelope::Packet> readEnvelope(ByteStream& stream, std::size_t maxLength) {
    const std::uint32_t length = co_await stream.u32();
    // The check must precede the read: it bounds how many bytes are awaited and buffered on the
    // peer's word.
    valueOrThrow(RSAEnvelope::checkLength(length, maxLength));
    const Bytes data = co_await stream.read(length);
    co_return valueOrThrow(RSAEnvelope::decode(data));
}

boost::asio::awaitable<Bytes> readKeyResponse(ByteStream& stream) {
    const std::uint32_t length = co_await stream.u32();
    valueOrThrow(RSAEnvelope::checkKeyResponseLength(length));
    const Bytes data = co_await stream.read(length);
    co_return valueOrThrow(RSAEnvelope::keyFromResponse(data));
}

}  // namespace qm::rfb
