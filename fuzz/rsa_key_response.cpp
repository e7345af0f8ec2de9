// The server's answers in the RSA step. The first byte picks the reader: 0 the key response (u32
// length, then the response) followed by importing and fingerprinting the key, 1 a DER key alone,
// 2 an envelope packet after its length field, 3 a decrypted identity block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kit/rfb/rsa_envelope.h"

using namespace qm::rfb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        if (rest.size() < 4) return 0;
        const std::uint32_t length = std::uint32_t{rest[0]} << 24 | std::uint32_t{rest[1]} << 16 |
                                     std::uint32_t{rest[2]} << 8 | rest[3];
        if (!RSAEnvelope::checkKeyResponseLength(length)) return 0;
        const auto body = rest.subspan(4, std::min<std::size_t>(length, rest.size() - 4));
        auto der = RSAEnvelope::keyFromResponse(body);
        if (!der) return 0;
        if (RSAEnvelope::fingerprint(*der).size() != 64) std::abort();
        (void)RSAEnvelope::publicKey(*der);
        break;
    }
    case 1: {
        auto key = RSAEnvelope::publicKey(rest);
        if (key && key->sizeInBytes() == 0) std::abort();
        break;
    }
    case 2: {
        auto packet = RSAEnvelope::decode(rest);
        if (packet && RSAEnvelope::encode(packet->authType, packet->aux, packet->body).size() != rest.size() + 4) {
            std::abort();
        }
        break;
    }
    case 3: (void)RSAEnvelope::parseIdentity(rest); break;
    }
    return 0;
}
