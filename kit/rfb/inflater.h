// The persistent decompressor of one zlib stream that runs for a whole connection: each call
// continues the same stream, so every compressed piece of an encoding must go, in order, through
// the same inflater. Output is bounded by the caller's limit, so a hostile stream cannot make it
// grow without bound. The output lives in a buffer the inflater keeps and reuses, so a
// connection's updates neither zero nor reallocate it once it has grown. One reader at a time;
// no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kit/rfb/byte_stream.h"

struct z_stream_s;

namespace qm::rfb {

class Inflater {
public:
    // Throws RFBError::protocolError("zlib init failed") when zlib refuses.
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Decompresses the next piece of the stream; at most `limit` bytes come out, valid until the
    // next call. Throws RFBError::protocolError: "zlib data error", "Decompressed data is too
    // large", "Invalid compressed data".
    ByteView inflate(ByteView data, std::size_t limit);

private:
    std::unique_ptr<z_stream_s> stream_;
    std::unique_ptr<std::uint8_t[]> buffer_;  // left uninitialised: inflate writes before any read
    std::size_t capacity_ = 0;
    int headerBytesToSkip_ = 2;  // the zlib header; the stream itself is read as raw DEFLATE
    bool started_ = false;
};

}  // namespace qm::rfb
