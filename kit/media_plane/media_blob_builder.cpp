/*
 * Writes the protobuf-style descriptions of the client's audio and screen streams and joins them
 * into a first offer. audio() and screen() each append one nested description to the fields that
 * header() writes, so both blobs open alike. offer() passes each blob through
 * MediaOfferBlob::encode() and pairs the result with two random keys.
 */
#include "kit/media_plane/media_blob_builder.h"

#include <chrono>

#include "kit/media_plane/media_offer.h"

namespace qm::mediaplane {

ProtoWriter MediaBlobBuilder::header() const {
    std::uint64_t now = 0;
    if (clock) {
        now = clock();
    } else {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) * 65536 /
              1'000'000'000ull;
    }
    ProtoWriter w;
    w.varint(1, 1);
    w.varint(2, 1);
    w.bytes(6, userAgent);
    w.varint(8, 0);
    ProtoWriter bandwidth;
    bandwidth.varint(1, 0);
    bandwidth.varint(2, maxBandwidth);
    bandwidth.varint(3, 262'144);
    w.message(9, bandwidth);
    w.varint(13, now);
    w.varint(14, 2);
    w.varint(16, 0);
    w.varint(18, 1);
    return w;
}

std::vector<std::uint8_t> MediaBlobBuilder::audio(std::uint32_t ssrc) const {
    // The stream number must stay in field 1, here and in screen(), because
    // MediaOfferBlob::rewrite() replaces it there.
    ProtoWriter d;
    d.varint(1, ssrc);
    d.varint(2, 0);
    d.varint(3, 0);
    d.varint(4, audioPayloadFlags);
    d.varint(5, 0);
    d.varint(6, 0);
    ProtoWriter w = header();
    w.message(3, d);
    // The explicit move is needed because a member of a local object would otherwise be copied on
    // return.
    return std::move(w.data);
}

std::vector<std::uint8_t> MediaBlobBuilder::screen(std::uint32_t ssrc) const {
    ProtoWriter format;
    format.varint(1, 1);
    format.varint(2, 2);
    format.varint(3, screenFormats);
    format.varint(4, 0);
    ProtoWriter payloadMessage;
    payloadMessage.varint(1, payload);
    payloadMessage.message(2, format);
    // An empty string leaves field 3 out altogether instead of writing it with no content.
    if (!featureString.empty()) payloadMessage.bytes(3, featureString);
    ProtoWriter d;
    d.varint(1, ssrc);
    d.varint(2, allowRTCPFeedback ? 1 : 0);
    d.message(3, payloadMessage);
    d.varint(6, tilesPerFrame);
    d.varint(7, ltrp ? 1 : 0);
    d.varint(8, pixelFormats);
    d.varint(9, hdrModes);
    ProtoWriter w = header();
    w.message(5, d);
    return std::move(w.data);
}

Expected<MediaStreamOptions, rfb::RFBError> MediaBlobBuilder::offer(const coding::Uuid& sessionID,
                                                                    std::uint32_t audioSSRC,
                                                                    std::uint32_t videoSSRC) const {
    // The same sessionID goes into both offers and into the returned options, so the three agree.
    // Failure of either encoding returns its error and no partial result. Each stream's keys are
    // drawn only once its offer has been encoded, and the second video stream is left unset.
    auto audioOffer = MediaOfferBlob::encode(MediaOfferBlob::audioMode, audio(audioSSRC), sessionID);
    if (!audioOffer) return unexpected(audioOffer.error());
    MediaStreamOptions::Stream a{SRTPKeyBlob::random(), SRTPKeyBlob::random(), std::move(*audioOffer)};
    auto videoOffer = MediaOfferBlob::encode(MediaOfferBlob::videoMode, screen(videoSSRC), sessionID);
    if (!videoOffer) return unexpected(videoOffer.error());
    MediaStreamOptions::Stream v{SRTPKeyBlob::random(), SRTPKeyBlob::random(), std::move(*videoOffer)};
    return MediaStreamOptions(sessionID, std::move(a), std::move(v));
}

}  // namespace qm::mediaplane
