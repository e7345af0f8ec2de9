// Builds a few session messages, frames them, decodes the stream back and prints what arrived
// as it would be logged.
#include <cstdio>
#include <vector>

#include "kit/wire/message_framing.h"

using namespace qm;
using namespace qm::wire;

// Exits with 1 when a message cannot be framed, the stream is refused or the number received
// differs from the number sent. A difference in content shows only in the printed line.
int main() {
    std::vector<WireMessage> outgoing{
        msg::Hello{quillmereProtocolVersion, "Example phone", coding::Uuid::random()},
        msg::Welcome{quillmereProtocolVersion, "Example computer", {DisplayInfo{1, "Built-in", 2560, 1600, false}}, {}},
        msg::KeyDown{4, KeyModifiers(KeyModifiers::shift)},
        msg::TypeText{"never shown in logs"},
        msg::SelectSource{StreamSource::display(1)},
        msg::Ping{42},
        msg::Goodbye{},
    };

    coding::Bytes stream;
    for (const auto& message : outgoing) {
        auto frame = MessageFraming::encode(message);
        if (!frame) {
            std::fprintf(stderr, "cannot frame %s\n", std::string(message.wireKey()).c_str());
            return 1;
        }
        // Frames are joined with nothing between them, so the decoder has to find each border
        // itself.
        stream.insert(stream.end(), frame->begin(), frame->end());
    }
    std::printf("framed %zu messages into %zu bytes\n", outgoing.size(), stream.size());

    // Feed the stream in uneven pieces, as a socket would deliver it.
    MessageDecoder decoder;
    std::size_t received = 0;
    // The pieces are 5, 11, 23, 47 and so on bytes long, starting at 0, 5, 16 and 39, so they fall
    // without regard to frame borders. The last is cut to what remains.
    for (std::size_t at = 0, step = 5; at < stream.size(); at += step, step = step * 2 + 1) {
        std::size_t n = std::min(step, stream.size() - at);
        // One piece may complete no message or several, hence the list.
        auto messages = decoder.feed(coding::ByteView(stream.data() + at, n));
        if (!messages) {
            std::fprintf(stderr, "stream refused\n");
            return 1;
        }
        for (const auto& message : *messages) {
            // Messages arrive in sending order, so the running count finds the counterpart.
            bool same = message == outgoing[received++];
            // The key press prints as keyDown(<hidden>, 1), because shift alone does not make a
            // shortcut.
            std::printf("%s%s\n", message.logDescription().c_str(), same ? "" : "  (differs from what was sent)");
        }
    }
    return received == outgoing.size() ? 0 : 1;
}
