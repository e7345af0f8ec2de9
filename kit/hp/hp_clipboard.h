// The high-performance clipboard: a pasteboard of items (a type identifier, aliases, bytes), its
// binary archive, plain text to and from a pasteboard, and the clipboard messages (fetch 11,
// automatic pasteboard 21, clipboard 31 with the archive as a zlib stream). Values and pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/rfb_error.h"

namespace qm::hp {

struct HPPasteboardItem {
    std::string uti;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> aliases;
    std::vector<std::uint8_t> data;
    friend bool operator==(const HPPasteboardItem&, const HPPasteboardItem&) = default;
};

struct HPPasteboard {
    static constexpr std::size_t maxItems = 1024;
    static constexpr std::size_t maxAliases = 1024;

    std::vector<HPPasteboardItem> items;

    std::vector<std::uint8_t> archive() const;
    // Empty data is a pasteboard without items. "Pasteboard item count", "Pasteboard aliases",
    // "Message too short".
    static Expected<HPPasteboard, rfb::RFBError> fromArchive(std::span<const std::uint8_t> archive);

    // Plain text: the first UTF-8 item, else the first UTF-16 (big-endian) item, else the first
    // Mac OS Roman item; nothing when none, or when the UTF-16 item does not decode.
    std::optional<std::string> text() const;
    // The text as UTF-8, Mac OS Roman and UTF-16 big-endian items, in that order.
    static HPPasteboard text(std::string_view utf8);

    friend bool operator==(const HPPasteboard&, const HPPasteboard&) = default;
};

struct HPClipboard {
    static constexpr std::uint32_t maxDeclaredArchive = 67108864;
    static constexpr std::size_t maxArchive = 4194304;

    // 0B 00 00 00
    static const std::vector<std::uint8_t>& fetchRequest();
    // 15 00 00 S 00 00 00 00, S 1 to start, 2 to stop.
    static std::vector<std::uint8_t> autoPasteboard(bool start);
    // Message 31 with the archive compressed.
    static Expected<std::vector<std::uint8_t>, rfb::RFBError> encodeSend(const HPPasteboard& pasteboard,
                                                                         bool promise);
    // The pasteboard of a received message 31 from its 16-byte header and compressed payload.
    // "Clipboard too big" past 64 MiB declared, the inflater's texts past 4 MiB inflated.
    static Expected<HPPasteboard, rfb::RFBError> decodeReceived(std::span<const std::uint8_t> header,
                                                                std::span<const std::uint8_t> payload);
    HPClipboard() = delete;
};

// Text conversions of the clipboard's representations.
namespace textcoding {
// UTF-16 big-endian to UTF-8; nothing for an odd length or an unpaired surrogate.
std::optional<std::string> fromUtf16BE(std::span<const std::uint8_t> bytes);
// UTF-8 to UTF-16 big-endian; nothing for text that is not valid UTF-8.
std::optional<std::vector<std::uint8_t>> toUtf16BE(std::string_view utf8);
// Mac OS Roman to UTF-8 (every byte has a character).
std::string fromMacRoman(std::span<const std::uint8_t> bytes);
// UTF-8 to Mac OS Roman, characters outside it becoming "?"; nothing for text that is not valid UTF-8.
std::optional<std::vector<std::uint8_t>> toMacRomanLossy(std::string_view utf8);
}  // namespace textcoding

}  // namespace qm::hp
