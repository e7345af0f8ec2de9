#include "kit/rfb/deflater.h"

#include <zlib.h>

#include <limits>

namespace qm::hp {

Expected<std::vector<std::uint8_t>, rfb::RFBError> Deflater::zlib(std::span<const std::uint8_t> input) {
    auto failed = [] { return unexpected(rfb::RFBError::protocolError("zlib compression failed")); };
    std::vector<std::uint8_t> out{0x78, 0x9C};
    if (input.empty()) {
        out.insert(out.end(), {0x03, 0x00});
    } else {
        if (input.size() > std::numeric_limits<uInt>::max() / 2) return failed();
        z_stream z{};
        if (deflateInit2(&z, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return failed();
        const std::size_t room = input.size() + input.size() / 2 + 1024;
        out.resize(2 + room);
        z.next_in = const_cast<Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(input.size());
        z.next_out = out.data() + 2;
        z.avail_out = static_cast<uInt>(room);
        const int rc = deflate(&z, Z_FINISH);
        const std::size_t written = room - z.avail_out;
        deflateEnd(&z);
        if (rc != Z_STREAM_END || written == 0) return failed();
        out.resize(2 + written);
    }
    const uLong sum = adler32(adler32(0, nullptr, 0), input.data(), static_cast<uInt>(input.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(sum >> shift));
    return out;
}

}  // namespace qm::hp
