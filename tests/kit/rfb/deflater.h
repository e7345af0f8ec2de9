// A zlib compressor that keeps one stream across calls, as a server does for its rectangles:
// each piece ends with a sync flush so that it can be inflated on its own.
#pragma once

#include <zlib.h>

#include "kit/rfb/byte_stream.h"

namespace qm::rfb::test {

class Deflater {
public:
    Deflater() { deflateInit(&stream_, 6); }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    Bytes push(ByteView data, int flush = Z_SYNC_FLUSH) {
        Bytes out(deflateBound(&stream_, static_cast<uLong>(data.size())) + 64);
        stream_.next_in = const_cast<Bytef*>(data.data());
        stream_.avail_in = static_cast<uInt>(data.size());
        std::size_t produced = 0;
        int status = Z_OK;
        do {
            if (produced == out.size()) out.resize(out.size() * 2);
            stream_.next_out = out.data() + produced;
            stream_.avail_out = static_cast<uInt>(out.size() - produced);
            status = deflate(&stream_, flush);
            produced = out.size() - stream_.avail_out;
        } while (stream_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        out.resize(produced);
        return out;
    }

private:
    z_stream stream_{};
};

}  // namespace qm::rfb::test
