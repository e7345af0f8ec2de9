// What the video hub needs of a viewer's channel: its backlog, the two ways video leaves, and the
// two control messages the hub sends itself. The host server adapts its
// secure channels to it.
// Any thread; sends never block on the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kit/wire/permissions.h"

namespace qm::host::video {

class VideoChannel {
public:
    virtual ~VideoChannel() = default;
    // Bytes of video queued on the channel and not yet written to the transport.
    virtual std::size_t pendingVideoBytes() const = 0;
    // Those and what the transport holds behind them that the peer has not acknowledged yet.
    virtual std::size_t undeliveredVideoBytes() const { return pendingVideoBytes(); }
    // One video payload as a sealed video record.
    virtual void sendVideo(std::span<const std::uint8_t> payload) = 0;
    // One video payload as a datagram of the transport; false when the transport refused it.
    virtual bool sendVideoDatagram(std::span<const std::uint8_t> payload) = 0;
    // True only for transports that encrypt underneath (the mesh stream): datagrams go unsealed.
    virtual bool supportsDatagrams() const = 0;
    virtual void sendCaptureStatus(wire::CaptureStatus status) = 0;
    virtual void sendPing(std::uint64_t value) = 0;
};

}  // namespace qm::host::video
