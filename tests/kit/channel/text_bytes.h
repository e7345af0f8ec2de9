// A text's bytes, for the channel tests' vectors.
#pragma once

#include <string_view>

#include "platform/crypto/crypto.h"

namespace qm::channel {

inline crypto::Bytes bytesOf(std::string_view text) { return crypto::Bytes(text.begin(), text.end()); }

}  // namespace qm::channel
