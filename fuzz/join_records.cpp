// What arrives on a joining computer's link after the handshake: frames cut from the bytes,
// each opened as a sealed record under a fixed key and its body read as a session message. Half
// the records are sealed here first, so the message reader sees fuzzed bodies behind valid tags.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "daemon/join/message.h"
#include "daemon/join/session.h"

using namespace quillmered::join;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const qm::crypto::SecretKey32 key(qm::crypto::Key32{7});
    Session sender(key, key), receiver(key, key);
    FrameReader reader(1 << 16);
    const bool seal_first = data[0] & 1;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    // Fed in pieces of varying sizes, as reads would bring them.
    std::size_t at = 0, step = 1;
    Frame f;
    while (at < rest.size()) {
        const auto n = std::min(step, rest.size() - at);
        reader.append(rest.subspan(at, n));
        at += n;
        step = step * 3 % 97 + 1;
        for (;;) {
            auto status = reader.next(f);
            if (status == FrameReader::Status::malformed) return 0;
            if (status == FrameReader::Status::need_more) break;
            Bytes payload = f.payload;
            if (seal_first) {
                auto sealed = sender.seal_record(0, payload);
                if (!sealed.ok()) return 0;
                payload.assign(sealed.value().begin() + 5, sealed.value().end());
            }
            auto opened = receiver.open_message(payload);
            if (!opened.ok()) continue;
            auto m = read_message({reinterpret_cast<const char*>(opened.value().body.data()), opened.value().body.size()});
            if (m.ok()) (void)message_text(m.value());
        }
    }
    return 0;
}
