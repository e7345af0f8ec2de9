// The persistent decompressor of one zlib stream that runs for a whole connection: each call
// continues the same stream, so every compressed piece of an encoding must go, in order, through
// the same inflater. Output is bounded by the caller's limit, so a hostile stream cannot make it
// grow without bound. One reader at a time; no lock.
#pragma once

#include <cstddef>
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

    // Decompresses the next piece of the stream; at most `limit` bytes come out. Throws
    // RFBError::protocolError: "zlib data error", "Decompressed data is too large",
    // "Invalid compressed data".
    Bytes inflate(ByteView data, std::size_t limit);

private:
    std::unique_ptr<z_stream_s> stream_;
    int headerBytesToSkip_ = 2;  // the zlib header; the stream itself is read as raw DEFLATE
    bool started_ = false;
};

}  // namespace qm::rfb
