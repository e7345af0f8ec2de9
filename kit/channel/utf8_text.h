// Text that the handshake sends must be valid UTF-8 (JSON carries nothing else); held texts are
// made valid once, where they enter, so that what is hashed is what is sent. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qm::channel {

// The text unchanged when it is valid UTF-8; otherwise each invalid sequence becomes U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace qm::channel
