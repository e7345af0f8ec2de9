// Byte streams over bytes held in memory, for tests and fuzzing: each fed block is one record,
// reads run across records, and reading past the end throws ByteStreamError (the peer ended the
// stream). Everything written is kept for inspection. MemoryByteStream is a plain stream,
// MemoryRecordStream can drop the rest of a record. One thread at a time.
#pragma once

#include <algorithm>
#include <deque>

#include "kit/rfb/byte_stream.h"

namespace qm::rfb {

template <class Base>
class BasicMemoryStream : public Base {
public:
    BasicMemoryStream() = default;
    explicit BasicMemoryStream(Bytes input) { feed(std::move(input)); }

    void feed(Bytes record) {
        if (!record.empty()) records_.push_back(std::move(record));
    }

    boost::asio::awaitable<Bytes> read(std::size_t count) override {
        Bytes out;
        out.reserve(std::min<std::size_t>(count, 1 << 20));
        while (out.size() < count) {
            if (closed_ || records_.empty()) throw ByteStreamError{};
            Bytes& front = records_.front();
            std::size_t take = std::min(count - out.size(), front.size() - offset_);
            out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(offset_),
                       front.begin() + static_cast<std::ptrdiff_t>(offset_ + take));
            offset_ += take;
            if (offset_ == front.size()) {
                records_.pop_front();
                offset_ = 0;
                lastRecordDone_ = true;
            } else {
                lastRecordDone_ = false;
            }
        }
        co_return out;
    }

    void write(Bytes data) override { written_.insert(written_.end(), data.begin(), data.end()); }
    void close() override { closed_ = true; }

protected:
    // Drops the unread rest of the record the last read came from.
    void dropRecord() {
        if (!lastRecordDone_ && !records_.empty()) {
            records_.pop_front();
            offset_ = 0;
        }
        lastRecordDone_ = true;
    }

public:
    const Bytes& written() const { return written_; }
    void clearWritten() { written_.clear(); }
    bool closed() const { return closed_; }
    std::size_t unread() const {
        std::size_t n = 0;
        for (const auto& r : records_) n += r.size();
        return n - offset_;
    }

private:
    std::deque<Bytes> records_;
    std::size_t offset_ = 0;
    bool lastRecordDone_ = true;
    Bytes written_;
    bool closed_ = false;
};

using MemoryByteStream = BasicMemoryStream<ByteStream>;

class MemoryRecordStream : public BasicMemoryStream<RecordByteStream> {
public:
    using BasicMemoryStream::BasicMemoryStream;
    void discardRestOfRecord() override { dropRecord(); }
};

}  // namespace qm::rfb
