// The receiving end of the media plane's audio stream: SRTP-protected RTP of payload type 101
// (one AAC-ELD packet each) from its transport, handed to the owner with its RTP timestamp
// when it is newer than the last one accepted on its SSRC. Empty SRTCP receiver reports go out
// when the owner asks and a send key was negotiated.
//
// handle() runs on the transport's delivery thread; authFailures and sendReport may be called
// from any thread. One mutex guards the sequence bookkeeping; onPacket runs outside it and is
// set before traffic starts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "kit/media_plane/datagram_transport.h"
#include "kit/media_plane/media_stream_options.h"
#include "kit/media_plane/srtp_context.h"

namespace qm::mediaplane {

class HPAudioReceiver : public std::enable_shared_from_this<HPAudioReceiver> {
public:
    static constexpr std::uint8_t payloadType = 101;

    static Expected<std::shared_ptr<HPAudioReceiver>, SRTPError> create(std::shared_ptr<DatagramTransport> transport,
                                                                       const SRTPKeyBlob& receiveKey,
                                                                       const std::optional<SRTPKeyBlob>& sendKey);

    void handle(std::span<const std::uint8_t> datagram);
    void sendReport();
    int authFailures() const;
    std::uint32_t ourSSRC() const { return ourSSRC_; }
    const std::shared_ptr<DatagramTransport>& transport() const { return transport_; }

    std::function<void(std::span<const std::uint8_t> payload, std::uint32_t timestamp)> onPacket;

private:
    HPAudioReceiver(std::shared_ptr<DatagramTransport> transport, std::unique_ptr<SRTPContext> srtp,
                    std::unique_ptr<SRTPContext> rtcpOut);

    std::shared_ptr<DatagramTransport> transport_;
    std::unique_ptr<SRTPContext> srtp_;
    std::unique_ptr<SRTPContext> rtcpOut_;
    const std::uint32_t ourSSRC_;
    mutable std::mutex lock_;
    // Per SSRC, so a restarted stream with a new SSRC and sequence is not taken for a late one.
    std::map<std::uint32_t, std::uint16_t> lastSequence_;
    int authFailures_ = 0;
};

}  // namespace qm::mediaplane
