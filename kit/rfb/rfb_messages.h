// What the remote-screen client sends: pixel formats, encoding numbers and the client-to-server
// messages with their exact wire bytes. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/rfb/byte_stream.h"

namespace qm::rfb {

struct RFBPixelFormat {
    std::uint8_t bitsPerPixel = 32;
    std::uint8_t depth = 24;
    bool bigEndian = false;
    bool trueColour = true;
    std::uint16_t redMax = 255;
    std::uint16_t greenMax = 255;
    std::uint16_t blueMax = 255;
    std::uint8_t redShift = 16;
    std::uint8_t greenShift = 8;
    std::uint8_t blueShift = 0;

    // 32 bits per pixel, little-endian true colour: blue, green, red and an unused byte in memory,
    // the framebuffer's own order.
    static RFBPixelFormat bgra() { return {}; }
    // From the 16-byte wire layout; nothing when fewer than 13 bytes are given.
    static std::optional<RFBPixelFormat> fromBytes(ByteView data);
    Bytes encoded() const;

    friend bool operator==(const RFBPixelFormat&, const RFBPixelFormat&) = default;
};

enum class RFBEncoding : std::int32_t {
    raw = 0,
    copyRect = 1,
    zlib = 6,
    zrle = 16,
    desktopSize = -223,
    appleMediaStreamInit = 1010,
    appleRekey = 1103,
    appleCursor = 1104,
    appleDisplayLayout = 1105,
    appleVendorKeysyms = 1107,
    appleKeyboardSource = 1109,
    appleDeviceInfo = 1110,
};
std::optional<RFBEncoding> encodingFromRaw(std::int32_t raw);

struct RFBClientMessage {
    struct SetPixelFormat {
        RFBPixelFormat format;
        friend bool operator==(const SetPixelFormat&, const SetPixelFormat&) = default;
    };
    struct SetEncodings {
        std::vector<RFBEncoding> encodings;  // at most 65,535 are written
        friend bool operator==(const SetEncodings&, const SetEncodings&) = default;
    };
    struct UpdateRequest {
        bool incremental = false;
        std::uint16_t x = 0, y = 0, width = 0, height = 0;
        friend bool operator==(const UpdateRequest&, const UpdateRequest&) = default;
    };
    struct Key {
        bool down = false;
        std::uint32_t keysym = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Pointer {
        std::uint8_t mask = 0;
        std::uint16_t x = 0, y = 0;
        friend bool operator==(const Pointer&, const Pointer&) = default;
    };
    struct CutText {
        std::string text;  // UTF-8; sent as ISO Latin-1, other characters replaced
        friend bool operator==(const CutText&, const CutText&) = default;
    };

    std::variant<SetPixelFormat, SetEncodings, UpdateRequest, Key, Pointer, CutText> value;

    static RFBClientMessage setPixelFormat(RFBPixelFormat f) { return {SetPixelFormat{f}}; }
    static RFBClientMessage setEncodings(std::vector<RFBEncoding> e) { return {SetEncodings{std::move(e)}}; }
    static RFBClientMessage updateRequest(bool incremental, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                                          std::uint16_t height) {
        return {UpdateRequest{incremental, x, y, width, height}};
    }
    static RFBClientMessage key(bool down, std::uint32_t keysym) { return {Key{down, keysym}}; }
    static RFBClientMessage pointer(std::uint8_t mask, std::uint16_t x, std::uint16_t y) { return {Pointer{mask, x, y}}; }
    static RFBClientMessage cutText(std::string text) { return {CutText{std::move(text)}}; }

    Bytes encoded() const;
    void encodeTo(Bytes& out) const;

    friend bool operator==(const RFBClientMessage&, const RFBClientMessage&) = default;
};

// UTF-8 text as ISO Latin-1; characters outside it, and broken sequences, become "?".
Bytes latin1Lossy(std::string_view utf8);

}  // namespace qm::rfb
