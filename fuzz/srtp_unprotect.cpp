// SRTP and SRTCP packets from the media plane's peer. Forged input must be refused without harm;
// and so that the paths behind the tag check are reached too, the input is also protected by a
// sender with the same keys and must then come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kit/media_plane/srtp_context.h"

using namespace qm::mediaplane;

namespace {
std::vector<std::uint8_t> fixed(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + 13 * i);
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto key = fixed(32, 1);
    static const auto salt = fixed(14, 2);
    const std::span<const std::uint8_t> input(data, size);
    auto receiver = std::move(*SRTPContext::create(key, salt));
    (void)receiver->unprotect(input);
    (void)receiver->unprotectRTCP(input);

    auto sender = std::move(*SRTPContext::create(key, salt));
    if (auto sealed = sender->protect(input)) {
        auto opened = receiver->unprotect(*sealed);
        // The receiver may already hold this index from the forged copy above only if that copy
        // authenticated, which a forgery cannot.
        if (!opened || *opened != std::vector<std::uint8_t>(input.begin(), input.end())) std::abort();
    }
    if (auto sealed = sender->protectRTCP(input)) {
        auto opened = receiver->unprotectRTCP(*sealed);
        if (!opened || *opened != std::vector<std::uint8_t>(input.begin(), input.end())) std::abort();
    }
    return 0;
}
