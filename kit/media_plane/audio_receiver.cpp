/*
 * Decrypts incoming audio datagrams, drops those that are foreign, empty, late or repeated, and
 * passes the rest to onPacket. The transport calls handle() through a weak reference, and the
 * highest sequence number of each SSRC decides what is new. Outgoing receiver reports use a
 * separate SRTP context that exists only when a send key was given.
 */
#include "kit/media_plane/audio_receiver.h"

#include "kit/media_plane/rtcp_feedback.h"
#include "kit/media_plane/rtp_packet.h"
#include "kit/media_plane/video_receiver.h"

namespace qm::mediaplane {

Expected<std::shared_ptr<HPAudioReceiver>, SRTPError> HPAudioReceiver::create(std::shared_ptr<DatagramTransport> transport,
                                                                             const SRTPKeyBlob& receiveKey,
                                                                             const std::optional<SRTPKeyBlob>& sendKey) {
    auto srtp = SRTPContext::create(receiveKey);
    if (!srtp) return unexpected(srtp.error());
    std::unique_ptr<SRTPContext> out;
    if (sendKey) {
        // Both contexts are made before the handler is installed, so a bad key leaves the
        // transport untouched.
        auto made = SRTPContext::create(*sendKey);
        if (!made) return unexpected(made.error());
        out = std::move(*made);
    }
    std::shared_ptr<HPAudioReceiver> r(new HPAudioReceiver(std::move(transport), std::move(*srtp), std::move(out)));
    // The receiver owns the transport, so a strong reference in the handler would form a cycle and
    // neither would be freed.
    std::weak_ptr<HPAudioReceiver> weak = r;
    r->transport_->setReceiveHandler([weak](std::span<const std::uint8_t> d) {
        if (auto self = weak.lock()) self->handle(d);
    });
    return r;
}

HPAudioReceiver::HPAudioReceiver(std::shared_ptr<DatagramTransport> transport, std::unique_ptr<SRTPContext> srtp,
                                 std::unique_ptr<SRTPContext> rtcpOut)
    : transport_(std::move(transport)), srtp_(std::move(srtp)), rtcpOut_(std::move(rtcpOut)), ourSSRC_(randomSSRC()) {}

void HPAudioReceiver::handle(std::span<const std::uint8_t> datagram) {
    // Control packets leave here, before openRTP, so they are not counted as authentication
    // failures.
    if (RTPPacket::isRTCP(datagram)) return;
    auto packet = openRTP(*srtp_, datagram);
    if (!packet) {
        std::lock_guard guard(lock_);
        ++authFailures_;
        return;
    }
    if (packet->payloadType != payloadType || packet->payload.empty()) return;
    {
        std::lock_guard guard(lock_);
        // Streams come and go with restarts; only the recent ones need remembering.
        if (lastSequence_.size() >= 64 && !lastSequence_.count(packet->ssrc)) lastSequence_.clear();
        auto [it, fresh] = lastSequence_.try_emplace(packet->ssrc, packet->sequence);
        if (!fresh) {
            // The signed 16-bit difference survives wraparound: after 65534, sequence 2 gives 4
            // and passes, a repeat gives 0 and 65533 gives -1, and both are dropped.
            if (static_cast<std::int16_t>(static_cast<std::uint16_t>(packet->sequence - it->second)) <= 0) return;
            it->second = packet->sequence;
        }
    }
    if (onPacket) onPacket(packet->payload, packet->timestamp);
}

void HPAudioReceiver::sendReport() {
    if (!rtcpOut_) return;
    auto report = rtcpOut_->protectRTCP(RTCPFeedback::receiverReport(ourSSRC_, {}));
    if (report) transport_->send(*report);
}

int HPAudioReceiver::authFailures() const {
    std::lock_guard guard(lock_);
    return authFailures_;
}

}  // namespace qm::mediaplane
