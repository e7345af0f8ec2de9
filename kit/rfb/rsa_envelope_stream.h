// The RSA step's two readers over a byte stream: one envelope packet, and the server's key
// response. Coroutines on the stream's executor; they throw RFBError for bad lengths and data and
// pass the stream's own errors on.
#pragma once

#include "kit/rfb/byte_stream.h"
#include "kit/rfb/rsa_envelope.h"

namespace qm::rfb {

// "RSA1 length N" unless 10 <= length <= maxLength.
boost::asio::awaitable<RSAEnvelope::Packet> readEnvelope(ByteStream& stream, std::size_t maxLength);
// "RSA key response length N" unless 6 <= length <= 16,384; returns the key's DER bytes.
boost::asio::awaitable<Bytes> readKeyResponse(ByteStream& stream);

}  // namespace qm::rfb
