// Builders of the RTCP packets the receivers send back (receiver reports, picture loss
// indications, full intra requests in the RFC 5104 and the RFC 2032 form) and the splitter of
// compound RTCP packets. Packets are built in the clear; SRTP protects the compound. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qm::mediaplane {

struct RTCPFeedback {
    using Bytes = std::vector<std::uint8_t>;

    struct ReportBlock {
        std::uint32_t ssrc = 0;
        std::uint8_t fractionLost = 0;
        std::uint32_t cumulativeLost = 0;  // the low 24 bits are sent
        std::uint32_t highestSequence = 0;
        std::uint32_t jitter = 0;
        std::uint32_t lastSR = 0;
        std::uint32_t delaySinceLastSR = 0;

        ReportBlock(std::uint32_t ssrc, std::uint32_t highestSequence) : ssrc(ssrc), highestSequence(highestSequence) {}
        friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
    };

    struct Part {
        std::uint8_t type = 0;  // the packet type byte as it stands
        Bytes packet;
        friend bool operator==(const Part&, const Part&) = default;
    };

    // The common header: version 2, the 5-bit count or format, the type, the length in words - 1.
    static Bytes header(std::uint8_t countOrFormat, std::uint8_t type, std::uint16_t lengthWords);
    // At most 31 blocks are written (the count field's width).
    static Bytes receiverReport(std::uint32_t sender, std::span<const ReportBlock> blocks);
    static Bytes pli(std::uint32_t sender, std::uint32_t mediaSSRC);
    static Bytes fir(std::uint32_t sender, std::uint32_t mediaSSRC, std::uint8_t sequence);
    static Bytes legacyFIR(std::uint32_t mediaSSRC);
    // Whole packets of a compound in order; what follows the last whole packet is ignored.
    static std::vector<Part> split(std::span<const std::uint8_t> compound);
};

}  // namespace qm::mediaplane
