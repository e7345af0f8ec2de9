// One file on disk being sent to a device: read front to back, hashed as it is read, announced
// with fileStart, optionally resumed at the offset the receiver holds, sent as file chunks with
// flow control and closed with fileEnd carrying the SHA-256 of the whole file.
// Not shared: one thread calls its operations in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/uuid.h"
#include "kit/wire/state_messages.h"
#include "platform/crypto/sha256_stream.h"
#include "platform/files/files.h"

namespace qm::transfers {

enum class SendError {
    isFolder,             // folders are packed into one file first
    notRegularFile,       // a FIFO, a device or a socket: reading could block for ever
    tooLarge,             // longer than OutgoingFile::maxSize
    changedWhileSending,  // the file ended early, or a resume that cannot be served
    cancelled,            // check() said stop, or an earlier send was cut short
    io,                   // the system refused a step; `code` says which
};

struct SendFailure {
    SendError error = SendError::io;
    std::error_code code;  // set for io

    friend bool operator==(const SendFailure& a, const SendFailure& b) { return a.error == b.error; }
};

// Where a transfer's chunks go: the channel's pending-bytes count and its file-data sender, and
// optionally its wait for room: blocks until at most `window` bytes are pending or `limit` passed.
// Without that wait, sendChunks polls the count. With `sendFileChunks`, the chunks the window
// has room for (up to OutgoingFile::maxBatch) go in one call, in order, instead of one call each.
struct ChunkSink {
    std::function<std::int64_t()> pendingSendBytes;
    std::function<void(std::span<const std::uint8_t>)> sendFileData;
    std::function<void(std::int64_t window, std::chrono::milliseconds limit)> waitForRoom;
    std::function<void(std::span<const std::vector<std::uint8_t>>)> sendFileChunks;
};

class OutgoingFile {
public:
    static constexpr std::uint64_t maxSize = 8'589'934'592ull;  // 8 GiB; exactly this is accepted
    static constexpr std::uint64_t resumeReadSize = 1 << 20;
    // The window the host's file sending passes to sendChunks.
    static constexpr std::int64_t defaultWindow = 393'216;
    // Short, so that a window kept between half and full by other traffic on the channel
    // (video) holds the file back no longer than a poll would.
    static constexpr std::chrono::milliseconds roomWaitLimit{2};
    // sendChunks hashes on a thread of its own when more than this is left to send.
    static constexpr std::uint64_t pipelineFrom = 4 * 65536;
    // Most chunks handed to a sink's sendFileChunks at once.
    static constexpr std::size_t maxBatch = 8;

    // Opens `path` for sending under `name` (the path's last component when none is given).
    static Expected<std::unique_ptr<OutgoingFile>, SendFailure> open(const std::string& path,
                                                                    std::optional<std::string> name,
                                                                    const coding::Uuid& id);

    const coding::Uuid& id() const { return id_; }
    const std::string& name() const { return name_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t sent() const { return sent_; }

    wire::msg::FileStart startMessage() const { return {id_, name_, size_}; }
    wire::msg::FileOffer offerMessage() const { return {id_, name_, size_}; }

    // Skips (reading and hashing) the first `offset` bytes the receiver already holds. Only
    // before anything was read, and never past the size.
    Expected<Done, SendFailure> resume(std::uint64_t offset);
    // The next chunk, or none once `size` bytes were read.
    Expected<std::optional<std::vector<std::uint8_t>>, SendFailure> nextChunk();

    // Sends every remaining chunk while the sink holds at most `window` pending bytes (counting
    // the chunks of the batch being gathered); once over it, the sink's wait for room wakes it
    // when half the window is free (and at least every `roomWaitLimit`), or without one it polls
    // from every 0.25 ms up to every 10 ms. `check` runs before the first chunk, after each
    // chunk (or batch) and wait and once at the end; a failure it returns ends the call. `progress` gets the running count after the
    // first chunk and then at most every 100 ms. Blocks the calling thread. After a failed or
    // cancelled call the object refuses further use: its hash may hold a chunk never sent.
    using Check = std::function<std::optional<SendFailure>()>;
    using Progress = std::function<void(std::uint64_t)>;
    Expected<Done, SendFailure> sendChunks(const ChunkSink& sink, std::int64_t window, const Check& check,
                                           const Progress& progress);

    // fileEnd with the SHA-256 of the bytes read so far; the running hash stays usable.
    wire::msg::FileEnd endMessage() const;

private:
    OutgoingFile(files::File file, std::uint64_t size, std::string name, const coding::Uuid& id);
    Expected<std::size_t, SendFailure> readSome(std::uint8_t* into, std::size_t count);
    // nextChunk without the hashing.
    Expected<std::optional<std::vector<std::uint8_t>>, SendFailure> readChunk();

    files::File file_;
    std::uint64_t size_;
    std::string name_;
    coding::Uuid id_;
    std::uint64_t sent_ = 0;
    crypto::Sha256Stream hasher_;
    bool broken_ = false;
};

}  // namespace qm::transfers
