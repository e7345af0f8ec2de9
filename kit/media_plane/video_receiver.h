// The receiving end of one video stream of the media plane: SRTP-protected RTP from its transport
// becomes HEVC access units and whole pictures (strips ordered by tile); lost units trigger
// key-frame requests, at most one per SSRC per `keyframeInterval`, sent as SRTCP through the
// same transport with empty receiver reports when the owner asks.
//
// The transport's delivery thread runs handle(); requestKeyframe, flush, sendReport, knownSSRCs
// and authFailures may be called from any thread. One mutex guards the depacketizer, the orderer
// and the bookkeeping; the transport and the callbacks are called outside it. Callbacks and
// keyframeInterval are set before traffic starts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/media_plane/datagram_transport.h"
#include "kit/media_plane/hevc_depacketizer.h"
#include "kit/media_plane/media_stream_options.h"
#include "kit/media_plane/srtp_context.h"

namespace qm::mediaplane {

// Seconds since boot by default; tests pass their own clock.
using UptimeClock = std::function<double()>;
double systemUptime();

class HPVideoReceiver : public std::enable_shared_from_this<HPVideoReceiver> {
public:
    // Fails with the SRTP context's error for a key blob it refuses. Reception begins at once.
    static Expected<std::shared_ptr<HPVideoReceiver>, SRTPError> create(std::shared_ptr<DatagramTransport> transport,
                                                                       const SRTPKeyBlob& receiveKey,
                                                                       const SRTPKeyBlob& sendKey, HEVCDONLMode donl,
                                                                       UptimeClock clock = {});

    void handle(std::span<const std::uint8_t> datagram);
    void requestKeyframe(std::uint32_t ssrc);
    void flush();
    void sendReport();
    // Forget the learned strips per picture (the stream was offered again); learnt anew from the
    // next whole picture.
    void relearnStrips();

    int authFailures() const;
    std::vector<std::uint32_t> knownSSRCs() const;
    std::optional<int> stripsPerPicture() const;
    std::uint32_t ourSSRC() const { return ourSSRC_; }
    const std::shared_ptr<DatagramTransport>& transport() const { return transport_; }

    std::function<void(const HEVCAccessUnit&)> onAccessUnit;
    std::function<void(const std::vector<HEVCAccessUnit>&)> onPicture;
    double keyframeInterval = 0.25;

private:
    HPVideoReceiver(std::shared_ptr<DatagramTransport> transport, std::unique_ptr<SRTPContext> srtp,
                    std::unique_ptr<SRTPContext> rtcpOut, HEVCDONLMode donl, UptimeClock clock);
    void release(std::vector<HEVCAccessUnit>& released, std::vector<HEVCAccessUnit> units);
    void deliver(const std::vector<HEVCAccessUnit>& units);

    std::shared_ptr<DatagramTransport> transport_;
    std::unique_ptr<SRTPContext> srtp_;
    std::unique_ptr<SRTPContext> rtcpOut_;
    UptimeClock clock_;
    const std::uint32_t ourSSRC_;

    mutable std::mutex lock_;
    HEVCDepacketizer depacketizer_;
    HEVCTileOrderer orderer_;
    std::uint8_t firSequence_ = 0;
    std::set<std::uint32_t> seenSSRCs_;
    std::vector<std::uint32_t> lostSSRCs_;
    std::map<std::uint32_t, double> lastKeyframeRequest_;
    std::optional<int> stripsPerPicture_;
    // The picture released last and its strips, so a strip that comes after an early release
    // raises the number of strips expected.
    std::optional<std::uint32_t> releasedTimestamp_;
    std::set<std::uint32_t> releasedSSRCs_;
    int authFailures_ = 0;
};

// A uniformly random SSRC from 1 to 2^32 - 1.
std::uint32_t randomSSRC();

}  // namespace qm::mediaplane
