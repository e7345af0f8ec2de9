// Handshake messages a Mac sends to a joining computer. The input is up to two payloads split at
// 0xFF (never in UTF-8): each is read, written and read again to the same message, then the two
// are fed to a client handshake as the hello and the finish, which must refuse or go on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "daemon/join/client_handshake.h"
#include "daemon/join/handshake_message.h"

using namespace quillmered::join;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view parts[2];
    auto cut = in.find('\xFF');
    parts[0] = in.substr(0, cut);
    if (cut != std::string_view::npos) parts[1] = in.substr(cut + 1);
    std::optional<HandshakeMessage> read[2];
    for (int i = 0; i < 2; ++i) {
        read[i] = HandshakeMessage::read(parts[i]);
        if (!read[i]) continue;
        auto again = HandshakeMessage::read(read[i]->to_json());
        if (!again || !(*again == *read[i])) std::abort();
    }
    static const Identity me = Identity::generate("Box");
    ClientHandshake hs(me, Bytes(32, 1));
    (void)hs.commit_frame();
    if (!read[0]) return 0;
    auto reveal = hs.on_hello(*read[0]);
    if (!reveal.ok() || !read[1]) return 0;
    (void)hs.on_finish(*read[1]);
    return 0;
}
