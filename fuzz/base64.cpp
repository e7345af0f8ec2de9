// Base64 texts as peers send them inside JSON messages: any text is decoded or refused without
// fault, and encoding then decoding gives the bytes back, for the input's own bytes and for what
// a text decoded to.
#include "kit/coding/base64.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qm::coding::base64Decode;
    using qm::coding::base64Encode;
    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto again = base64Decode(base64Encode(bytes));
    if (!again || *again != bytes) std::abort();
    if (const auto decoded = base64Decode(std::string_view(reinterpret_cast<const char*>(data), size))) {
        const auto back = base64Decode(base64Encode(*decoded));
        if (!back || *back != *decoded) std::abort();
        if (decoded->size() != size / 4 * 3 - (size && data[size - 1] == '=') - (size > 1 && data[size - 2] == '=')) std::abort();
    }
    return 0;
}
