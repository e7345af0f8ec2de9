// Framed session messages arriving in pieces: the first byte of the input picks how the rest is
// cut into reads, so the fuzzer tries frame boundaries that fall anywhere.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kit/wire/message_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    qm::wire::MessageDecoder decoder;
    while (!rest.empty()) {
        const std::size_t n = std::min(step, rest.size());
        auto messages = decoder.feed(rest.first(n));
        if (!messages) return 0;  // a broken stream ends the connection
        for (const auto& message : *messages) {
            auto framed = qm::wire::MessageFraming::encode(message);
            if (!framed) continue;
            qm::wire::MessageDecoder check;
            auto back = check.feed(*framed);
            if (!back || back->size() != 1 || (*back)[0].kindIndex() != message.kindIndex()) std::abort();
        }
        rest = rest.subspan(n);
    }
    if (decoder.buffer().size() > static_cast<std::size_t>(qm::wire::MessageFraming::maxPayload) + 16) std::abort();
    return 0;
}
