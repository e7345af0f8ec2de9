/*
 * Turns protected datagrams into HEVC pictures and asks for key frames when units are lost.
 * handle() opens each RTP packet, feeds the depacketizer and then the orderer, and collects
 * finished pictures under the lock; key-frame requests and callbacks follow once it is released. A
 * picture is complete when the next one starts or, sooner, when as many strips are held as earlier
 * pictures had. That learnt number only grows until a new SSRC or relearnStrips() clears it.
 */
#include "kit/media_plane/video_receiver.h"

#include <time.h>

#include "kit/media_plane/rtcp_feedback.h"
#include "kit/media_plane/rtp_packet.h"
#include "platform/crypto/crypto.h"

namespace qm::mediaplane {

// CLOCK_BOOTTIME also counts time spent suspended and ignores wall-clock changes, so intervals
// between requests stay true.
double systemUptime() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::uint32_t randomSSRC() {
    // Drawing again on zero, rather than replacing it with a fixed value, leaves the other values
    // equally likely.
    for (;;) {
        std::uint8_t b[4];
        crypto::random_bytes(b);
        const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
        if (v != 0) return v;
    }
}

Expected<std::shared_ptr<HPVideoReceiver>, SRTPError> HPVideoReceiver::create(std::shared_ptr<DatagramTransport> transport,
                                                                             const SRTPKeyBlob& receiveKey,
                                                                             const SRTPKeyBlob& sendKey,
                                                                             HEVCDONLMode donl, UptimeClock clock) {
    auto srtp = SRTPContext::create(receiveKey);
    // Both contexts are made before the transport is touched, so a refused key leaves its handler
    // as it was.
    if (!srtp) return unexpected(srtp.error());
    auto out = SRTPContext::create(sendKey);
    if (!out) return unexpected(out.error());
    std::shared_ptr<HPVideoReceiver> r(
        new HPVideoReceiver(transport, std::move(*srtp), std::move(*out), donl, clock ? std::move(clock) : systemUptime));
    // The receiver owns the transport and the transport holds this handler, so a strong pointer
    // would be a cycle. The lock() inside keeps the receiver alive for the length of one handle()
    // call.
    std::weak_ptr<HPVideoReceiver> weak = r;
    r->transport_->setReceiveHandler([weak](std::span<const std::uint8_t> d) {
        if (auto self = weak.lock()) self->handle(d);
    });
    return r;
}

HPVideoReceiver::HPVideoReceiver(std::shared_ptr<DatagramTransport> transport, std::unique_ptr<SRTPContext> srtp,
                                 std::unique_ptr<SRTPContext> rtcpOut, HEVCDONLMode donl, UptimeClock clock)
    : transport_(std::move(transport)),
      srtp_(std::move(srtp)),
      rtcpOut_(std::move(rtcpOut)),
      clock_(std::move(clock)),
      ourSSRC_(randomSSRC()),
      depacketizer_(donl) {
    depacketizer_.onLoss = [this](std::uint32_t ssrc) { lostSSRCs_.push_back(ssrc); };  // runs under lock_
}

// Call with lock_ held. An empty list changes nothing, so the last released picture stays on
// record for late strips.
void HPVideoReceiver::release(std::vector<HEVCAccessUnit>& released, std::vector<HEVCAccessUnit> units) {
    if (units.empty()) return;
    releasedTimestamp_ = units.front().rtpTimestamp;
    releasedSSRCs_.clear();
    for (const auto& u : units) releasedSSRCs_.insert(u.ssrc);
    for (auto& u : units) released.push_back(std::move(u));
}

void HPVideoReceiver::handle(std::span<const std::uint8_t> datagram) {
    if (RTPPacket::isRTCP(datagram)) {
        // Incoming RTCP has no effect here, and a failure is not added to authFailures_.
        [[maybe_unused]] auto ignored = srtp_->unprotectRTCP(datagram);
        return;
    }
    auto packet = openRTP(*srtp_, datagram);
    if (!packet) {
        std::lock_guard guard(lock_);
        ++authFailures_;
        return;
    }
    std::vector<HEVCAccessUnit> released;
    std::vector<std::uint32_t> lost;
    {
        std::lock_guard guard(lock_);
        if (seenSSRCs_.insert(packet->ssrc).second) {
            // A new strip stream: the layout of pictures may have changed.
            stripsPerPicture_.reset();
        }
        for (auto& u : depacketizer_.push(*packet)) {
            // With two strips learnt, a picture goes out after SSRCs A and B; if C then arrives
            // with the same timestamp, the set grows to three and later pictures wait for three.
            if (releasedTimestamp_ && u.rtpTimestamp == *releasedTimestamp_ && releasedSSRCs_.insert(u.ssrc).second) {
                // A strip of a picture already released early: pictures have more strips now.
                stripsPerPicture_ = std::max(stripsPerPicture_.value_or(0), static_cast<int>(releasedSSRCs_.size()));
            }
            if (orderer_.startsNewPicture(u)) {
                auto picture = orderer_.flush();
                std::set<std::uint32_t> ssrcs;
                for (const auto& p : picture) ssrcs.insert(p.ssrc);
                const int k = static_cast<int>(ssrcs.size());
                // The maximum keeps a lost strip from lowering the number: four learnt and three
                // received stays four.
                stripsPerPicture_ = std::max(stripsPerPicture_.value_or(0), k);
                release(released, std::move(picture));
            }
            orderer_.push(std::move(u));
        }
        // Releases the picture without waiting for the next one to begin. Until a number is
        // learnt, only a new picture or flush() releases anything.
        if (stripsPerPicture_ && static_cast<int>(orderer_.heldStrips()) >= *stripsPerPicture_) {
            release(released, orderer_.flush());
        }
        // Taken out under the lock but requested after it, because requestKeyframe() locks the
        // same non-recursive mutex.
        lost.swap(lostSSRCs_);
    }
    for (std::uint32_t ssrc : lost) requestKeyframe(ssrc);
    deliver(released);
}

void HPVideoReceiver::requestKeyframe(std::uint32_t ssrc) {
    const double now = clock_();
    {
        std::lock_guard guard(lock_);
        auto it = lastKeyframeRequest_.find(ssrc);
        // With 0.25 and a last request at 10.0, one at 10.2 is dropped, not postponed, and one at
        // 10.25 goes out. The time is stored before sending, so a packet that fails to be
        // protected still uses up the interval.
        if (it != lastKeyframeRequest_.end() && keyframeInterval > now - it->second) return;
        lastKeyframeRequest_[ssrc] = now;
        ++firSequence_;
    }
    // A compound RTCP packet has to begin with a report, so an empty one goes before the key-frame
    // request.
    auto compound = RTCPFeedback::receiverReport(ourSSRC_, {});
    auto fir = RTCPFeedback::legacyFIR(ssrc);
    compound.insert(compound.end(), fir.begin(), fir.end());
    auto protectedPacket = rtcpOut_->protectRTCP(compound);
    if (protectedPacket) transport_->send(*protectedPacket);
}

// Hands out the strips held so far on the calling thread, even if the picture is incomplete, and
// leaves the learnt strip number alone.
void HPVideoReceiver::flush() {
    std::vector<HEVCAccessUnit> released;
    {
        std::lock_guard guard(lock_);
        release(released, orderer_.flush());
    }
    deliver(released);
}

void HPVideoReceiver::sendReport() {
    auto report = rtcpOut_->protectRTCP(RTCPFeedback::receiverReport(ourSSRC_, {}));
    if (report) transport_->send(*report);
}

void HPVideoReceiver::relearnStrips() {
    std::lock_guard guard(lock_);
    stripsPerPicture_.reset();
}

// All units go to onAccessUnit before the first onPicture call. One handle() call can release two
// pictures, so units are split where the timestamp changes: 100, 100, 200 gives a picture of two
// strips and one of a single strip.
void HPVideoReceiver::deliver(const std::vector<HEVCAccessUnit>& units) {
    if (units.empty()) return;
    if (onAccessUnit)
        for (const auto& u : units) onAccessUnit(u);
    if (!onPicture) return;
    std::vector<HEVCAccessUnit> run;
    for (const auto& u : units) {
        if (!run.empty() && u.rtpTimestamp != run.front().rtpTimestamp) {
            onPicture(run);
            run.clear();
        }
        run.push_back(u);
    }
    if (!run.empty()) onPicture(run);
}

int HPVideoReceiver::authFailures() const {
    std::lock_guard guard(lock_);
    return authFailures_;
}

std::vector<std::uint32_t> HPVideoReceiver::knownSSRCs() const {
    std::lock_guard guard(lock_);
    // Ascending by value, not in order of arrival.
    return {seenSSRCs_.begin(), seenSSRCs_.end()};
}

std::optional<int> HPVideoReceiver::stripsPerPicture() const {
    std::lock_guard guard(lock_);
    return stripsPerPicture_;
}

}  // namespace qm::mediaplane
