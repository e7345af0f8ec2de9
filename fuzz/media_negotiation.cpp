// The media negotiation from the peer: message 0x1C and the protobuf-style media blobs. A blob
// that parses writes back to bytes that parse to the same message; so does a decoded 0x1C record
// whose streams all carry offers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kit/media_plane/media_stream_options.h"
#include "kit/media_plane/proto_message.h"

using namespace qm::mediaplane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (auto message = ProtoMessage::parse(input)) {
        const auto encoded = message->encoded();
        auto again = ProtoMessage::parse(encoded);
        if (!again || again->encoded() != encoded) std::abort();
        (void)message->varint(1);
        (void)message->message(3);
        (void)message->message(5);
        message->setVarint(1, 7);
        if (message->varint(1) != 7u) std::abort();
    }
    for (auto order : {MediaStreamOptions::FlagsByteOrder::littleEndian, MediaStreamOptions::FlagsByteOrder::bigEndian}) {
        auto options = MediaStreamOptions::decode(input, order);
        if (!options) continue;
        if (auto encoded = options->encoded()) {
            auto again = MediaStreamOptions::decode(*encoded, order);
            if (!again) std::abort();
            if (!options->video2 || !options->video2->offer.empty())
                if (!(*again == *options)) std::abort();
        }
    }
    return 0;
}
