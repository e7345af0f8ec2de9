// Writes the packets peers sent to this host into the tunnel interface on a thread of its own,
// so the service loop goes on taking datagrams while the kernel takes the previous batch.
// Batches are written whole and in the order they were handed over; the buffers come back for
// reuse. The writer is the interface's only writer while it runs (reads stay with the loop).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon/tunnel/device.h"

namespace quillmere_net::daemon {

class TunWriter {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Packets waiting beyond which write() waits for the writer to catch up.
    static constexpr std::size_t max_waiting = 8192;

    explicit TunWriter(tunnel::Device& tun);
    // Writes what is still waiting, then stops.
    ~TunWriter();
    TunWriter(const TunWriter&) = delete;
    TunWriter& operator=(const TunWriter&) = delete;

    // True when nothing queued waits or is being written. Only the caller queues, so it stays
    // true until the caller does: meanwhile the caller may write to the device itself.
    bool idle();
    // Queues a batch to be written after those before it (an empty one is ignored).
    void write(std::vector<Bytes>&& packets);
    // Moves the buffers written since the last call into `out` (appended), and answers the
    // first write error since then.
    std::error_code collect(std::vector<Bytes>& out);
    // Waits until every batch queued so far is written.
    void drain();

private:
    void run();

    tunnel::Device& tun_;
    std::mutex mutex_;
    std::condition_variable work_, progress_;
    std::vector<std::vector<Bytes>> queue_;  // guarded by mutex_
    std::size_t waiting_ = 0;                // packets queued, not yet taken; guarded by mutex_
    bool writing_ = false;                   // guarded by mutex_
    bool idle_ = false;                      // waiting for work; guarded by mutex_
    bool stopping_ = false;                  // guarded by mutex_
    std::vector<Bytes> written_;             // guarded by mutex_
    std::error_code error_;                  // guarded by mutex_
    std::thread thread_;
};

}  // namespace quillmere_net::daemon
