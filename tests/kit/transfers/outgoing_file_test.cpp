// Sending a file: chunk boundaries and offsets, resuming with the whole file's digest, the
// refusals (a folder, a FIFO, a file that shrank), flow control against a sink's pending bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/files/file_chunk.h"
#include "kit/transfers/outgoing_file.h"
#include "platform/crypto/crypto.h"
#include "tests/kit/transfers/transfer_test_files.h"
#include "tests/support/test_env.h"

namespace qm::transfers {
namespace {

using files::FileSender;

// Reads the offset from a chunk's 24-byte header: 16 bytes of transfer id, then eight bytes of
// offset with the highest first. Trailing bytes 1, 0, 0 give 1 << 16 = 65536. The chunk must hold
// at least the 24 bytes, as no length is checked here.
std::uint64_t offsetOf(const std::vector<std::uint8_t>& chunk) {
    std::uint64_t v = 0;
    for (int i = 16; i < 24; ++i) v = (v << 8) | chunk[i];
    return v;
}

TEST(FileSenderFormat, ChunksAndChunkID) {
    const auto id = coding::Uuid::random();
    // The size of a file, the offset expected in each chunk's header, and the number of file bytes
    // in the last chunk.
    struct Case {
        std::size_t size;
        std::vector<std::uint64_t> offsets;
        std::size_t lastData;
    };
    // The sizes sit around the 65536-byte limit. An empty file gives no chunk at all, one byte
    // over the limit gives a second chunk of one byte, and an exact multiple ends on a full chunk
    // with no empty one after it.
    for (const Case& c : {Case{0, {}, 0}, Case{65536, {0}, 65536}, Case{65537, {0, 65536}, 1},
                          Case{131072, {0, 65536}, 65536}}) {
        const auto data = test_files::pattern(c.size);
        const auto chunks = FileSender::chunks(id, data);
        ASSERT_EQ(chunks.size(), c.offsets.size()) << c.size;
        std::vector<std::uint8_t> joined;
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            EXPECT_EQ(offsetOf(chunks[k]), c.offsets[k]);
            EXPECT_EQ(FileSender::chunkID(chunks[k]), id);
            joined.insert(joined.end(), chunks[k].begin() + 24, chunks[k].end());
        }
        if (!chunks.empty()) { EXPECT_EQ(chunks.back().size(), 24 + c.lastData); }
        EXPECT_EQ(joined, data);
    }
    // A header alone is enough to read an id from, whatever its bytes are; at 23 bytes there is
    // none.
    std::vector<std::uint8_t> head(24, 0xAB);
    EXPECT_TRUE(FileSender::chunkID(head));
    head.pop_back();
    EXPECT_FALSE(FileSender::chunkID(head));
}

TEST(OutgoingFile, ChunksMatchTheInMemoryFormatAndEndWithTheDigest) {
    test::TempDir dir;
    const auto data = test_files::pattern(200'000);
    test_files::write(dir.file("photo.jpg"), data);
    // The id is written into each chunk's header, so both ways of cutting the file must be given
    // the same one for the byte-for-byte comparison to hold.
    const auto id = coding::Uuid::random();
    auto file = OutgoingFile::open(dir.file("photo.jpg"), std::nullopt, id);
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->name(), "photo.jpg");
    EXPECT_EQ((*file)->startMessage().size, 200'000u);
    std::vector<std::vector<std::uint8_t>> sent;
    // nextChunk has three outcomes: an error, an empty optional at the end of the file, or a
    // chunk. The outer check rules out the error before the inner one looks for the end. For
    // 200000 bytes it yields three full chunks and one of 3392.
    while (true) {
        auto chunk = (*file)->nextChunk();
        ASSERT_TRUE(chunk);
        if (!*chunk) break;
        sent.push_back(std::move(**chunk));
    }
    EXPECT_EQ(sent, FileSender::chunks(id, data));
    const auto digest = crypto::sha256(data);
    EXPECT_EQ((*file)->endMessage().sha256, std::vector<std::uint8_t>(digest.begin(), digest.end()));
    // Asked a second time on purpose: reading the digest must not use up or alter the hash state
    // behind it.
    EXPECT_EQ((*file)->endMessage().sha256, std::vector<std::uint8_t>(digest.begin(), digest.end()));
}

TEST(OutgoingFile, ResumeHashesTheSkippedPrefix) {
    test::TempDir dir;
    const auto data = test_files::pattern(200'000, 7);
    test_files::write(dir.file("f"), data);
    const auto digest = crypto::sha256(data);
    const std::vector<std::uint8_t> whole(digest.begin(), digest.end());
    // The start, a point that is no multiple of the chunk size, and the very end, where nothing is
    // left to send but the digest must still cover all 200000 bytes.
    for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{100'000}, std::uint64_t{200'000}}) {
        auto file = OutgoingFile::open(dir.file("f"), "f", coding::Uuid::random());
        ASSERT_TRUE(file);
        ASSERT_TRUE((*file)->resume(at));
        std::vector<std::uint64_t> offsets;
        while (auto chunk = (*file)->nextChunk()) {
            if (!*chunk) break;
            offsets.push_back(offsetOf(**chunk));
        }
        // Chunks are cut from the resume point and not realigned to multiples of 65536: 100000 +
        // 65536 = 165536, and the last one carries the remaining 34464 bytes.
        if (at == 100'000) { EXPECT_EQ(offsets, (std::vector<std::uint64_t>{100'000, 165'536})); }
        if (at == 200'000) { EXPECT_TRUE(offsets.empty()); }
        EXPECT_EQ((*file)->endMessage().sha256, whole) << "resumed at " << at;
    }
    auto file = OutgoingFile::open(dir.file("f"), "f", coding::Uuid::random());
    // Resuming exactly at the size is allowed, as above; one byte past it means the file is not
    // the one the phone knows. The refusal leaves the file usable, so the next resume succeeds,
    // but once a resume has moved the position a second one is refused.
    EXPECT_EQ((*file)->resume(200'001).error().error, SendError::changedWhileSending);
    ASSERT_TRUE((*file)->resume(10));
    EXPECT_EQ((*file)->resume(20).error().error, SendError::changedWhileSending);
}

TEST(OutgoingFile, RefusesFoldersFifosAndNoticesAShrunkFile) {
    test::TempDir dir;
    EXPECT_EQ(OutgoingFile::open(dir.path(), std::nullopt, coding::Uuid::random()).error().error, SendError::isFolder);
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(OutgoingFile::open(dir.file("pipe"), std::nullopt, coding::Uuid::random()).error().error,
              SendError::notRegularFile);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "a FIFO must not block";
    EXPECT_EQ(OutgoingFile::open(dir.file("none"), std::nullopt, coding::Uuid::random()).error().error, SendError::io);

    test_files::write(dir.file("grows"), test_files::pattern(70'000));
    auto file = OutgoingFile::open(dir.file("grows"), std::nullopt, coding::Uuid::random());
    ASSERT_TRUE(file);
    // The size was fixed at 70000 when the file was opened. The first chunk carries the 1000 bytes
    // that remain, and the next call reports the change instead of passing the early end off as
    // the end of the file.
    ASSERT_EQ(::truncate(dir.file("grows").c_str(), 1000), 0);
    auto first = (*file)->nextChunk();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((**first).size(), 24u + 1000u) << "what is still there goes out";
    EXPECT_EQ((*file)->nextChunk().error().error, SendError::changedWhileSending);

    test_files::write(dir.file("g2"), test_files::pattern(1000));
    auto grown = OutgoingFile::open(dir.file("g2"), std::nullopt, coding::Uuid::random());
    test_files::write(dir.file("g2"), test_files::pattern(5000));
    auto chunk = (*grown)->nextChunk();
    ASSERT_TRUE(chunk && *chunk);
    EXPECT_EQ((**chunk).size(), 24u + 1000u) << "only the size announced is sent";
    // The end is reached at the announced 1000 bytes, as an ordinary end and not as an error,
    // although the file now holds 5000.
    EXPECT_FALSE(*(*grown)->nextChunk());
}

TEST(OutgoingFile, SendChunksHoldsBackWhileTheWindowIsFullAndStopsOnCheck) {
    test::TempDir dir;
    const auto data = test_files::pattern(300'000, 3);
    test_files::write(dir.file("f"), data);
    auto file = OutgoingFile::open(dir.file("f"), std::nullopt, coding::Uuid::random());
    std::int64_t pending = 0;
    std::vector<std::uint8_t> received;
    int checks = 0, waitsWhileFull = 0;
    // Without a waitForRoom callback the sender has to find room by asking for the pending bytes
    // again. Two full chunks with headers leave 2 x 65560 = 131120 pending, over the window of
    // 100000. The look that finds this still returns 131120 but drains to 31120, so the following
    // look sees room.
    ChunkSink sink{[&] {
                       // The transport drains 100 kB at each look.
                       if (pending > 100'000) {
                           ++waitsWhileFull;
                           pending -= 100'000;
                           return pending + 100'000;
                       }
                       return pending;
                   },
                   [&](std::span<const std::uint8_t> chunk) {
                       pending += static_cast<std::int64_t>(chunk.size());
                       received.insert(received.end(), chunk.begin() + 24, chunk.end());
                   },
                   {}};
    std::vector<std::uint64_t> progress;
    auto done = (*file)->sendChunks(
        sink, 100'000, [&]() -> std::optional<SendFailure> { ++checks; return std::nullopt; },
        [&](std::uint64_t n) { progress.push_back(n); });
    ASSERT_TRUE(done);
    EXPECT_EQ(received, data);
    EXPECT_GT(waitsWhileFull, 0);
    // 300000 bytes make five chunks, four full and one of 37856. The check runs for each of them
    // and at least once more.
    EXPECT_GE(checks, 6);
    ASSERT_FALSE(progress.empty());
    // Progress counts bytes of the file without the 24-byte headers, so the first report is 65536
    // and not 65560.
    EXPECT_EQ(progress.front(), 65536u);

    auto empty = OutgoingFile::open(dir.file("empty"), std::nullopt, coding::Uuid::random());
    test_files::write(dir.file("empty"), {});
    empty = OutgoingFile::open(dir.file("empty"), std::nullopt, coding::Uuid::random());
    checks = 0;
    ASSERT_TRUE((*empty)->sendChunks(sink, 1 << 20, [&]() -> std::optional<SendFailure> { ++checks; return std::nullopt; }, {}));
    // Even with no chunk to send the check is consulted once, so a cancelled empty file does not
    // slip through.
    EXPECT_EQ(checks, 1);

    // The window of 1 << 30 cannot fill with this file, so the third check is what ends the send.
    auto stopped = OutgoingFile::open(dir.file("f"), std::nullopt, coding::Uuid::random());
    int calls = 0;
    auto cut = (*stopped)->sendChunks(
        sink, 1 << 30,
        [&]() -> std::optional<SendFailure> {
            if (++calls == 3) return SendFailure{SendError::cancelled, {}};
            return std::nullopt;
        },
        {});
    EXPECT_EQ(cut.error().error, SendError::cancelled);
    EXPECT_EQ((*stopped)->nextChunk().error().error, SendError::cancelled) << "a cut-short send is not resumed";
}

// Files longer than a few chunks are hashed on a thread of their own while the next chunk is read
// and sent: the digest still covers every byte once, in order, from any resume point, and a send
// cut short in the middle returns and leaves the file refusing further use.
TEST(OutgoingFile, HashingBesideTheSendingCoversTheWholeFileInOrder) {
    test::TempDir dir;
    struct Case {
        std::uint64_t size;
        std::uint64_t resumeAt;
    };
    const std::uint64_t from = OutgoingFile::pipelineFrom;
    // The cases straddle the size from which hashing gets its own thread. What counts in the last
    // one is the part still to send: resuming at 3000000 - from - 1 leaves from + 1 bytes, like
    // the second case but with a long prefix to hash first.
    for (const auto& c : {Case{from, 0}, Case{from + 1, 0}, Case{3'000'000, 0}, Case{3'000'000, 1'234'567},
                          Case{3'000'000, 3'000'000 - from - 1}}) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes from " << c.resumeAt);
        const auto data = test_files::pattern(c.size, 11);
        test_files::write(dir.file("big"), data);
        auto file = OutgoingFile::open(dir.file("big"), std::nullopt, coding::Uuid::random());
        ASSERT_TRUE(file);
        ASSERT_TRUE((*file)->resume(c.resumeAt));
        std::vector<std::uint8_t> received;
        // Starts at the resume point and grows by each chunk's file bytes, which makes a gap, a
        // repeat or a swap show up as a wrong offset.
        std::uint64_t nextOffset = c.resumeAt;
        bool inOrder = true;
        std::int64_t pending = 0;
        int roomWaits = 0;
        // Unlike a sink that drains when looked at, this one lowers its pending bytes in
        // waitForRoom alone. A sender that did not call it would find the window full for good.
        ChunkSink sink{[&] { return pending; },
                       [&](std::span<const std::uint8_t> chunk) {
                           std::vector<std::uint8_t> bytes(chunk.begin(), chunk.end());
                           inOrder = inOrder && offsetOf(bytes) == nextOffset;
                           nextOffset += chunk.size() - 24;
                           received.insert(received.end(), chunk.begin() + 24, chunk.end());
                           pending += static_cast<std::int64_t>(chunk.size());
                       },
                       [&](std::int64_t window, std::chrono::milliseconds limit) {
                           // The transport confirms everything at once when asked to wait.
                           ++roomWaits;
                           EXPECT_EQ(limit, OutgoingFile::roomWaitLimit);
                           if (pending > window) pending = 0;
                       }};
        ASSERT_TRUE((*file)->sendChunks(sink, OutgoingFile::defaultWindow, [] { return std::optional<SendFailure>(); }, {}));
        EXPECT_TRUE(inOrder);
        // The sink receives just the part after the resume point, while the digest checked below
        // covers the skipped part too.
        EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin() + std::ptrdiff_t(c.resumeAt), data.end()));
        EXPECT_EQ(received.size(), c.size - c.resumeAt);
        const auto digest = crypto::sha256(data);
        EXPECT_EQ((*file)->endMessage().sha256, std::vector<std::uint8_t>(digest.begin(), digest.end()));
        // Pending bytes grow until a wait clears them, so sending more than two windows' worth
        // must have filled the window at least once. Shorter sends may finish without waiting.
        if (c.size - c.resumeAt > 2 * std::uint64_t(OutgoingFile::defaultWindow)) {
            EXPECT_GT(roomWaits, 0) << "a full window waits on the sink, not on a timer";
        }
    }

    const auto data = test_files::pattern(3'000'000, 12);
    test_files::write(dir.file("cut"), data);
    auto cut = OutgoingFile::open(dir.file("cut"), std::nullopt, coding::Uuid::random());
    int checks = 0;
    ChunkSink sink{[] { return std::int64_t(0); }, [](std::span<const std::uint8_t>) {}, {}};
    auto stopped = (*cut)->sendChunks(
        sink, OutgoingFile::defaultWindow,
        [&]() -> std::optional<SendFailure> {
            // 3000000 bytes make 46 chunks, so the twentieth check falls in the middle, with the
            // hashing thread at work. sendChunks has to end that thread's part before it can
            // return.
            if (++checks == 20) return SendFailure{SendError::cancelled, {}};
            return std::nullopt;
        },
        {});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().error, SendError::cancelled);
    EXPECT_EQ((*cut)->nextChunk().error().error, SendError::cancelled);
}

// A sink that takes batches gets each chunk once, in order, and only while the window has room
// for it counting the batch's earlier chunks, also from a phone that drains slowly.
TEST(OutgoingFile, ABatchingSinkGetsEveryChunkInOrderWithinTheWindow) {
    test::TempDir dir;
    struct Case {
        std::uint64_t size;
        std::int64_t window;
        std::size_t largestBatch;
    };
    // What bounds the batch differs by case. 200000 bytes have four chunks in total; a window of 1
    // is full after a single chunk; a window of 1 << 30 does not fill, which leaves maxBatch as
    // the limit.
    for (const auto& c : {Case{3'000'000, OutgoingFile::defaultWindow, 6}, Case{200'000, OutgoingFile::defaultWindow, 4},
                          Case{3'000'000, 1, 1}, Case{3'000'000, 1 << 30, OutgoingFile::maxBatch}}) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes through a window of " << c.window);
        const auto data = test_files::pattern(c.size, 21);
        test_files::write(dir.file("f"), data);
        auto file = OutgoingFile::open(dir.file("f"), std::nullopt, coding::Uuid::random());
        ASSERT_TRUE(file);
        std::vector<std::uint8_t> received;
        std::int64_t pending = 0;
        std::size_t largest = 0;
        bool inOrder = true, withinWindow = true;
        ChunkSink sink;
        sink.pendingSendBytes = [&] { return pending; };
        // With sendFileChunks set, the single-chunk callback must not be used, not even for a
        // batch of one.
        sink.sendFileData = [](std::span<const std::uint8_t>) { ADD_FAILURE() << "one chunk at a time"; };
        // The slow phone: each wait confirms a little, however much is pending.
        sink.waitForRoom = [&](std::int64_t, std::chrono::milliseconds) { pending = std::max<std::int64_t>(0, pending - 40'000); };
        sink.sendFileChunks = [&](std::span<const std::vector<std::uint8_t>> chunks) {
            largest = std::max(largest, chunks.size());
            for (const auto& chunk : chunks) {
                // The rule is applied before each chunk's own size is added, so pending may exceed
                // the window by up to one chunk. Even a window smaller than a chunk therefore lets
                // the file through.
                withinWindow = withinWindow && pending <= c.window;
                // The transfer starts at 0, so the number of bytes received so far is also the
                // next chunk's expected offset.
                inOrder = inOrder && offsetOf(chunk) == received.size();
                received.insert(received.end(), chunk.begin() + 24, chunk.end());
                pending += std::int64_t(chunk.size());
            }
        };
        ASSERT_TRUE((*file)->sendChunks(sink, c.window, [] { return std::optional<SendFailure>(); }, {}));
        EXPECT_TRUE(inOrder);
        EXPECT_TRUE(withinWindow);
        // An exact size, not just an upper bound: a sender that stayed within the window but
        // handed over smaller batches would fail here.
        EXPECT_EQ(largest, c.largestBatch);
        EXPECT_EQ(received, data);
        const auto digest = crypto::sha256(data);
        EXPECT_EQ((*file)->endMessage().sha256, std::vector<std::uint8_t>(digest.begin(), digest.end()));
    }
}

}  // namespace
}  // namespace qm::transfers
