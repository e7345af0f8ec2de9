// Small conversions both handshake sides use while building and checking messages. Internal to
// kit/channel's handshake sources; plain functions, any thread.
#pragma once

#include "kit/channel/handshake_crypto.h"
#include "kit/channel/handshake_error.h"
#include "kit/coding/expected.h"

#include <cstdint>
#include <string_view>
#include <utility>

namespace qm::channel::handshake_steps {

// The bytes of a text, as they enter the transcript.
inline crypto::ByteView view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <class T>
crypto::Bytes toBytes(const T& c) {
    return crypto::Bytes(c.begin(), c.end());
}

inline Unexpected<HandshakeFailure> fail(HandshakeError error) { return unexpected(HandshakeFailure(std::move(error))); }
inline Unexpected<HandshakeFailure> fail(LocalHandshakeError error) { return unexpected(HandshakeFailure(error)); }

}  // namespace qm::channel::handshake_steps
