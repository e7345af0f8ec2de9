// Raw IPv4/UDP packets as a tunnel hands them over, and the overlay DNS responder that answers
// them: a parsed packet rebuilt parses to itself, and every reply is a well-formed packet back
// to the sender whose message keeps the query's question.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kit/mesh/mesh_dns.h"

using qm::mesh::IPv4UDP;
using qm::mesh::MeshDNS;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const MeshDNS::Table table{{"mac.quillmere", "10.77.3.4"}, {"bad.quillmere", "1.2.3"}};
    const std::span<const std::uint8_t> input(data, size);

    if (const auto parsed = IPv4UDP::parse(input)) {
        const auto rebuilt = IPv4UDP::build(parsed->source, parsed->destination, parsed->sourcePort,
                                            parsed->destinationPort, parsed->payload);
        const auto again = IPv4UDP::parse(rebuilt);
        if (!again || *again != *parsed) std::abort();

        if (const auto reply = MeshDNS::handle(input, table)) {
            const auto answer = IPv4UDP::parse(*reply);
            if (!answer || answer->destination != parsed->source || answer->destinationPort != parsed->sourcePort ||
                answer->sourcePort != 53 || answer->payload.size() < 12 || answer->payload.size() > parsed->payload.size() + 16)
                std::abort();
        }
    }
    if (const auto message = MeshDNS::answer(input, table)) {
        if (message->size() < 17 || ((*message)[2] & 0x80) == 0 || (*message)[0] != data[0] || (*message)[1] != data[1])
            std::abort();
    }
    return 0;
}
