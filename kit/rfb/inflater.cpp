#include "kit/rfb/inflater.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "kit/coding/rfb_error.h"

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

ByteView Inflater::inflate(ByteView data, std::size_t limit) {
    if (headerBytesToSkip_ > 0) {
        const auto k = std::min<std::size_t>(std::size_t(headerBytesToSkip_), data.size());
        data = data.subspan(k);
        headerBytesToSkip_ -= static_cast<int>(k);
    }
    std::size_t gathered = 0;
    z_stream& s = *stream_;
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    for (;;) {
        // Each step writes straight into the buffer's next 64 KiB, growing it (by doubling,
        // without zeroing) only when a step would not fit.
        if (capacity_ - gathered < step) {
            const std::size_t grown = std::max(capacity_ * 2, gathered + step);
            auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
            if (gathered > 0) std::memcpy(bigger.get(), buffer_.get(), gathered);
            buffer_ = std::move(bigger);
            capacity_ = grown;
        }
        s.next_out = buffer_.get() + gathered;
        s.avail_out = static_cast<uInt>(step);
        const uInt before = s.avail_in;
        const int status = ::inflate(&s, Z_NO_FLUSH);
        const std::size_t produced = step - s.avail_out;
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            throw RFBError::protocolError("zlib data error");
        }
        if (limit - gathered < produced) throw RFBError::protocolError("Decompressed data is too large");
        gathered += produced;
        if (status == Z_STREAM_END || (s.avail_in == 0 && produced < step)) break;
        if (produced == 0 && s.avail_in >= before) throw RFBError::protocolError("Invalid compressed data");
    }
    s.next_in = nullptr;
    s.avail_in = 0;
    return ByteView(buffer_.get(), gathered);
}

}  // namespace qm::rfb
