// Decoding of one inflated ZRLE rectangle (64 x 64 tiles of 3-byte pixels) into the framebuffer.
// Runs on the client's message loop; holds the framebuffer's lock for the whole rectangle.
#pragma once

#include <exception>

#include "kit/media/video_packet.h"
#include "kit/rfb/byte_stream.h"

namespace qm::rfb {

class Framebuffer;

// The rectangle's data ended before its last tile.
struct ZRLETruncated : std::exception {
    media::VideoPacket::ParseError error = media::VideoPacket::ParseError::truncated;
    const char* what() const noexcept override { return "The screen data ended early"; }
};

// Tiles run top to bottom, left to right; each is written as soon as it is decoded, a tile outside
// the framebuffer's current size is dropped. Throws ZRLETruncated, or RFBError::protocolError for
// a bad subencoding, palette index or run. Bytes after the last tile are ignored.
void decodeZRLE(ByteView data, Framebuffer& framebuffer, int x, int y, int width, int height);

}  // namespace qm::rfb
