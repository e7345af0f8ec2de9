// The frame grant letters travel in over TCP 47111: a 4-byte big-endian length, then that many
// bytes of one sealed letter. One frame goes each way per connection. Plain values; any thread.
#pragma once

#include "kit/coding/json_coding.h"
#include "kit/coding/expected.h"
#include "kit/reach/rendezvous_error.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace qm::host {

struct LetterFrame {
    static constexpr std::size_t headerBytes = 4;
    static constexpr std::size_t maxBody = 524288;

    // The length the header announces; badRecord when it is 0 or above maxBody.
    static Expected<std::size_t, reach::RendezvousError> bodyLength(const std::array<std::uint8_t, headerBytes>& header);
    // The header and the body, the body's byte count written unchanged.
    static coding::Bytes encode(coding::ByteView body);
    // One whole frame, nothing after it: its body, or badRecord.
    static Expected<coding::Bytes, reach::RendezvousError> parse(coding::ByteView frame);
};

}  // namespace qm::host
