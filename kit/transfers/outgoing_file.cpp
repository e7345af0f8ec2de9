#include "kit/transfers/outgoing_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "kit/files/file_chunk.h"

namespace qm::transfers {
namespace {

SendFailure ioFailure(int err) { return {SendError::io, std::error_code(err, std::generic_category())}; }

// Hashes sent chunks on a thread of its own, in the order they were sent, so that hashing one
// chunk overlaps reading and sealing the next: on a fast link the hash is the sender's largest
// cost. Chunks are handed over a few at a time (each wake-up of a thread costs more than a
// copy here), at most `maxQueued` wait, and add() blocks beyond that. finish() (or the
// destructor) returns once every chunk added was hashed, so the hash is the sender's again.
class PipelinedChunkHasher {
public:
    static constexpr std::size_t handOver = 4;
    static constexpr std::size_t maxQueued = 16;

    PipelinedChunkHasher(crypto::Sha256Stream& hasher, std::size_t headerSize)
        : hasher_(hasher), headerSize_(headerSize), thread_([this] { run(); }) {}
    ~PipelinedChunkHasher() { finish(); }

    void add(std::vector<std::uint8_t> chunk) {
        std::unique_lock guard(lock_);
        if (queued_.size() >= maxQueued) {
            senderWaiting_ = true;
            senderWake_.wait(guard, [&] { return queued_.size() < maxQueued; });
            senderWaiting_ = false;
        }
        queued_.push_back(std::move(chunk));
        if (hasherWaiting_ && queued_.size() >= handOver) hasherWake_.notify_one();
    }
    void finish() {
        {
            std::lock_guard guard(lock_);
            if (ending_) return;
            ending_ = true;
        }
        hasherWake_.notify_one();
        thread_.join();
    }

private:
    void run() {
        std::vector<std::vector<std::uint8_t>> taken;
        for (;;) {
            {
                std::unique_lock guard(lock_);
                hasherWaiting_ = true;
                hasherWake_.wait(guard, [&] { return queued_.size() >= handOver || ending_; });
                hasherWaiting_ = false;
                if (queued_.empty()) return;
                taken.assign(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.end()));
                queued_.clear();
                if (senderWaiting_) senderWake_.notify_one();
            }
            for (const auto& chunk : taken) hasher_.update({chunk.data() + headerSize_, chunk.size() - headerSize_});
            taken.clear();
        }
    }

    crypto::Sha256Stream& hasher_;
    const std::size_t headerSize_;
    std::mutex lock_;
    std::condition_variable hasherWake_;
    std::condition_variable senderWake_;
    std::deque<std::vector<std::uint8_t>> queued_;
    bool hasherWaiting_ = false;
    bool senderWaiting_ = false;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace

OutgoingFile::OutgoingFile(files::File file, std::uint64_t size, std::string name, const coding::Uuid& id)
    : file_(std::move(file)), size_(size), name_(std::move(name)), id_(id) {}

Expected<std::unique_ptr<OutgoingFile>, SendFailure> OutgoingFile::open(const std::string& path,
                                                                        std::optional<std::string> name,
                                                                        const coding::Uuid& id) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return unexpected(ioFailure(errno));
    if (S_ISDIR(info.st_mode)) return unexpected(SendFailure{SendError::isFolder, {}});
    // Non-blocking, so that a FIFO put in place between the stat and the open cannot hang us;
    // the type is checked again on what was opened.
    files::File file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return unexpected(ioFailure(errno));
    if (::fstat(file.get(), &info) != 0) return unexpected(ioFailure(errno));
    if (S_ISDIR(info.st_mode)) return unexpected(SendFailure{SendError::isFolder, {}});
    if (!S_ISREG(info.st_mode)) return unexpected(SendFailure{SendError::notRegularFile, {}});
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > maxSize) return unexpected(SendFailure{SendError::tooLarge, {}});
    std::string announced = name ? *name : std::filesystem::path(path).filename().string();
    return std::unique_ptr<OutgoingFile>(new OutgoingFile(std::move(file), size, std::move(announced), id));
}

Expected<std::size_t, SendFailure> OutgoingFile::readSome(std::uint8_t* into, std::size_t count) {
    for (;;) {
        ssize_t n = ::pread(file_.get(), into, count, static_cast<off_t>(sent_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(ioFailure(errno));
        if (n == 0) return unexpected(SendFailure{SendError::changedWhileSending, {}});
        return static_cast<std::size_t>(n);
    }
}

Expected<Done, SendFailure> OutgoingFile::resume(std::uint64_t offset) {
    if (broken_) return unexpected(SendFailure{SendError::cancelled, {}});
    if (sent_ != 0 || offset > size_) return unexpected(SendFailure{SendError::changedWhileSending, {}});
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(offset, resumeReadSize)));
    while (sent_ < offset) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(offset - sent_, resumeReadSize));
        auto got = readSome(buffer.data(), want);
        if (!got) return unexpected(got.error());
        hasher_.update({buffer.data(), *got});
        sent_ += *got;
    }
    return Done{};
}

Expected<std::optional<std::vector<std::uint8_t>>, SendFailure> OutgoingFile::nextChunk() {
    auto chunk = readChunk();
    if (chunk && *chunk) {
        const auto headerSize = files::FileSender::header(id_, 0).size();
        hasher_.update({(*chunk)->data() + headerSize, (*chunk)->size() - headerSize});
    }
    return chunk;
}

Expected<std::optional<std::vector<std::uint8_t>>, SendFailure> OutgoingFile::readChunk() {
    if (broken_) return unexpected(SendFailure{SendError::cancelled, {}});
    if (sent_ >= size_) return std::optional<std::vector<std::uint8_t>>{};
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - sent_, files::FileSender::chunkSize));
    const auto head = files::FileSender::header(id_, sent_);
    std::vector<std::uint8_t> chunk(head.size() + want);
    std::copy(head.begin(), head.end(), chunk.begin());
    auto got = readSome(chunk.data() + head.size(), want);
    if (!got) return unexpected(got.error());
    chunk.resize(head.size() + *got);
    sent_ += *got;
    return std::optional<std::vector<std::uint8_t>>(std::move(chunk));
}

Expected<Done, SendFailure> OutgoingFile::sendChunks(const ChunkSink& sink, std::int64_t window, const Check& check,
                                                     const Progress& progress) {
    using Clock = std::chrono::steady_clock;
    auto fail = [&](SendFailure f) {
        broken_ = true;
        return Expected<Done, SendFailure>(unexpected(f));
    };
    if (broken_) return fail({SendError::cancelled, {}});
    auto deadline = Clock::now();
    // A file of a few chunks is hashed as it is read; a longer one on the hashing thread.
    std::optional<PipelinedChunkHasher> pipeline;
    if (size_ - sent_ > pipelineFrom) pipeline.emplace(hasher_, files::FileSender::header(id_, 0).size());
    const std::size_t batchLimit = sink.sendFileChunks ? maxBatch : 1;
    std::vector<std::vector<std::uint8_t>> batch;
    while (sent_ < size_) {
        if (auto f = check()) return fail(*f);
        // A fast link drains the window in well under a millisecond, so the sink's own wait
        // wakes us as it drains; polling, the wait starts short and doubles up to 10 ms.
        std::int64_t pending;
        for (auto pause = std::chrono::microseconds(250); (pending = sink.pendingSendBytes()) > window;
             pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10))) {
            if (sink.waitForRoom) {
                // Refilled from half empty: each wake-up sends a few chunks, not one.
                sink.waitForRoom(window / 2, roomWaitLimit);
            } else {
                std::this_thread::sleep_for(pause);
            }
            if (auto f = check()) return fail(*f);
        }
        // As many chunks as one at a time would send before the next look at the window.
        do {
            auto chunk = pipeline ? readChunk() : nextChunk();
            if (!chunk) return fail(chunk.error());
            if (!*chunk) break;
            pending += std::int64_t((**chunk).size());
            batch.push_back(std::move(**chunk));
        } while (batch.size() < batchLimit && sent_ < size_ && pending <= window);
        if (batch.empty()) break;
        if (sink.sendFileChunks) {
            sink.sendFileChunks(batch);
        } else {
            sink.sendFileData(batch.front());
        }
        for (auto& chunk : batch) {
            if (pipeline) pipeline->add(std::move(chunk));
        }
        batch.clear();
        const auto now = Clock::now();
        if (now >= deadline) {
            deadline = now + std::chrono::milliseconds(100);
            if (progress) progress(sent_);
        }
    }
    if (auto f = check()) return fail(*f);
    return Done{};
}

wire::msg::FileEnd OutgoingFile::endMessage() const {
    const auto digest = hasher_.digest();
    return {id_, std::vector<std::uint8_t>(digest.begin(), digest.end())};
}

}  // namespace qm::transfers
