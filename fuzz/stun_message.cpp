// A STUN datagram from the network, read both as a binding request (our server side) and as a
// binding response (our client side). A request that parses is answered, and that answer must
// read back as the same transaction and address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/stun/message.h"

using namespace quillmere_net::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> datagram(data, size);
    if (auto transaction = parse_request(datagram)) {
        const Address observed = Address::v4({198, 51, 100, 9}, 3478);
        auto answer = parse_response(binding_response(*transaction, observed));
        if (!answer || answer->first != *transaction || !(answer->second == observed)) std::abort();
    }
    if (auto response = parse_response(datagram)) {
        (void)response->second.v6;
    }
    return 0;
}
