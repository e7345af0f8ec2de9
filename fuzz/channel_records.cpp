// A channel's byte stream from a hostile peer: frames cut into reads of a size the first byte
// picks, then each frame handled as the channel does. Handshake frames are decoded; sealed
// frames are opened (raw bytes must fail authentication) or, in the other mode, sealed by the
// peer's side first so the record reader and the invite admission filter see the plaintext.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kit/channel/channel_event.h"
#include "kit/channel/channel_frame.h"
#include "kit/channel/handshake_message.h"
#include "kit/channel/secure_channel.h"
#include "kit/channel/secure_session.h"

using namespace qm::channel;

namespace {

qm::crypto::SecretKey32 key(std::uint8_t fill) {
    qm::crypto::SecretKey32 k;
    std::fill(k.data(), k.data() + k.size(), fill);
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const bool admission = mode & 1;
    const bool sealByPeer = mode & 2;
    const std::size_t step = 1 + (mode >> 2) * 4;
    SecureSession peer(key(1), key(2));
    SecureSession mine(key(2), key(1));

    FrameBuffer buffer;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    while (true) {
        const std::size_t n = std::min(step, rest.size());
        buffer.append(rest.first(n));
        rest = rest.subspan(n);
        while (true) {
            auto next = buffer.nextView(admission ? admissionFrameLimit : SecureChannel::maxRecord);
            if (next.status == FrameBuffer::Status::needMore) break;
            if (next.status == FrameBuffer::Status::malformed) return 0;
            const auto payload = next.payload;
            if (next.type == std::uint8_t(FrameType::handshake)) {
                (void)HandshakeMessage::decode(payload);
                continue;
            }
            if (next.type != std::uint8_t(FrameType::sealed)) return 0;
            if (!sealByPeer) {
                if (mine.openInPlace(payload)) std::abort();  // forged without the key
                continue;
            }
            auto record = peer.seal(payload);
            if (!record) std::abort();
            auto opened = mine.openInPlace(*record);
            if (!opened || !std::equal(opened->begin(), opened->end(), payload.begin(), payload.end())) std::abort();
            auto outcome = admission ? readAdmissionRecord(*opened) : readRecord(*opened);
            if (admission && outcome.status == RecordOutcome::Status::event && !outcome.event) std::abort();
        }
        if (rest.empty()) break;
    }
    return 0;
}
