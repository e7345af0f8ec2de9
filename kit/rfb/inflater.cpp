#include "kit/rfb/inflater.h"

#include <zlib.h>

#include <algorithm>

#include "kit/rfb/rfb_error.h"

namespace qm::rfb {

namespace {
constexpr std::size_t step = 65536;
}

Inflater::Inflater() : stream_(std::make_unique<z_stream>()) {
    if (inflateInit2(stream_.get(), -15) != Z_OK) throw RFBError::protocolError("zlib init failed");
    started_ = true;
}

Inflater::~Inflater() {
    if (started_) inflateEnd(stream_.get());
}

Bytes Inflater::inflate(ByteView data, std::size_t limit) {
    if (headerBytesToSkip_ > 0) {
        const auto k = std::min<std::size_t>(std::size_t(headerBytesToSkip_), data.size());
        data = data.subspan(k);
        headerBytesToSkip_ -= static_cast<int>(k);
    }
    Bytes out;
    z_stream& s = *stream_;
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    for (;;) {
        // Each step writes straight into the output's next 64 KiB.
        const std::size_t gathered = out.size();
        out.resize(gathered + step);
        s.next_out = out.data() + gathered;
        s.avail_out = static_cast<uInt>(step);
        const uInt before = s.avail_in;
        const int status = ::inflate(&s, Z_NO_FLUSH);
        const std::size_t produced = step - s.avail_out;
        out.resize(gathered + produced);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            throw RFBError::protocolError("zlib data error");
        }
        if (limit - gathered < produced) throw RFBError::protocolError("Decompressed data is too large");
        if (status == Z_STREAM_END || (s.avail_in == 0 && produced < step)) break;
        if (produced == 0 && s.avail_in >= before) throw RFBError::protocolError("Invalid compressed data");
    }
    s.next_in = nullptr;
    s.avail_in = 0;
    return out;
}

}  // namespace qm::rfb
