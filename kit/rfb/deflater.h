// zlib streams (RFC 1950) of clipboards and media blobs: the header 78 9C, raw DEFLATE data and
// the Adler-32 of the input. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/rfb_error.h"

namespace qm::hp {

struct Deflater {
    // A complete zlib stream holding the input; "zlib compression failed" when the encoder
    // reports an error, so a header and checksum around nothing are never handed out.
    static Expected<std::vector<std::uint8_t>, rfb::RFBError> zlib(std::span<const std::uint8_t> input);
};

}  // namespace qm::hp
