// The main sockets' receiving on a thread of its own. The stage takes each system call's
// datagrams off the sockets (joined runs cut apart) and opens the transport messages among them
// whose session it knows, with the receive keys the engine last published; the node's thread
// then takes the batches in the order they came and hands every datagram to the engine as if it
// had received it itself, doing only what follows the opening.
//
// Whether an opened message is taken stays the engine's call, on its own thread: a session uses
// the stage's result only for those very bytes opened with its own key (the key's serial tells
// keys apart), and checks its replay window before and after exactly as for a message it opens
// itself (see Session::open), so nothing is accepted twice or outside the window. A message the
// stage could not open (a handshake, a cookie reply, an index it does not know yet, a key that
// changed under it) is simply opened by the engine, in the place it came.
//
// The engine's thread waits on `ready_fd()` instead of the sockets. The stage writes it only
// when the first batch lands in an empty queue, and the engine quiets it only when it finds the
// queue empty, so a busy pipeline costs no wake-up per batch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/node/sockets.h"
#include "core/system/waker.h"
#include "core/wg/open_ahead.h"

namespace quillmere_net::net {

// The receive keys as the engine last published them: session index -> the key its transport
// messages open with. Published by the node's thread, read by the stage's.
using ReceiveKeyList = wg::ReceiveKeys;

class ReceiveStage {
public:
    // One system call's datagrams, in order, with what the stage opened of them.
    struct Batch {
        explicit Batch(std::size_t byte_budget) { received.set_byte_budget(byte_budget); }
        ReceiveBatch received;
        std::vector<Received> datagrams;
        wg::OpenAhead opened;
    };
    // Batches received and not yet given back beyond which the stage waits (the sockets' own
    // buffers hold what comes meanwhile). They are made as the node's thread falls behind, not
    // before: each is fresh memory whose first touch costs, and a node that keeps up needs two.
    static constexpr std::size_t batches = 2;

    // `sockets` must outlive the stage and change only while it is paused. `byte_budget` sizes
    // the receives as ReceiveBatch::set_byte_budget does. Null, with `error`, when the
    // thread or its wake pipes could not be made.
    static std::unique_ptr<ReceiveStage> create(const Sockets& sockets, std::size_t byte_budget,
                                                std::error_code& error);
    ~ReceiveStage();
    ReceiveStage(const ReceiveStage&) = delete;
    ReceiveStage& operator=(const ReceiveStage&) = delete;

    // The node's thread only, from here on.
    int ready_fd() const { return ready_->reader(); }
    // The oldest batch received, or null when none waits (and `ready_fd()` turns quiet).
    Batch* next();
    // Hands a batch from next() back once its datagrams have been handled.
    void give_back(Batch* batch);
    // The receive failure (not an ICMP report) the stage met since the last call, if any; the
    // socket it came from is left alone until the next resume().
    std::error_code take_failure();
    // Replaces the keys the stage opens with.
    void publish(ReceiveKeyList keys);
    // Around any change to the sockets: pause() returns once the stage no longer touches them;
    // resume() takes up the sockets as they are then.
    void pause();
    void resume();

    // While the stage is opening datagrams it took, waits (at most `bound`) for it to hand them
    // over: the caller goes on at once instead of going to sleep and being woken for them, which
    // costs more than the wait. From any thread.
    void await_opening(std::chrono::nanoseconds bound) const;

    // Messages the stage opened since it started (for tests).
    std::uint64_t opened() const { return opened_.load(std::memory_order_relaxed); }

private:
    ReceiveStage(const Sockets& sockets, std::unique_ptr<sys::Waker> ready, std::unique_ptr<sys::Waker> control,
                 std::size_t byte_budget);
    // A free batch, a new one while fewer than `batches` exist, or null. With mutex_ held.
    Batch* take_free();
    void run();
    // Opens the batch's transport messages whose index `keys` holds, on this thread.
    void open(Batch& batch, const ReceiveKeyList& keys);

    const Sockets& sockets_;
    std::unique_ptr<sys::Waker> ready_;    // readable while batches wait for the node's thread
    std::unique_ptr<sys::Waker> control_;  // breaks the stage's wait for pause and stop
    const std::size_t byte_budget_;
    std::vector<std::unique_ptr<Batch>> all_;  // guarded by mutex_

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Batch*> free_;      // guarded by mutex_
    std::deque<Batch*> ready_queue_;  // guarded by mutex_
    bool signalled_ = false;        // ready_ was written and not yet drained; guarded by mutex_
    std::vector<int> fds_;          // the sockets to receive from; guarded by mutex_
    std::uint64_t fds_version_ = 0;  // guarded by mutex_
    bool pausing_ = false;          // guarded by mutex_
    bool paused_ = false;           // guarded by mutex_
    bool stopping_ = false;         // guarded by mutex_
    int failure_ = 0;               // errno of the last failure not yet taken; guarded by mutex_

    std::mutex keys_mutex_;
    std::shared_ptr<const ReceiveKeyList> keys_;  // guarded by keys_mutex_
    std::atomic<std::uint64_t> keys_version_{0};
    std::atomic<std::uint64_t> opened_{0};
    std::atomic<bool> opening_{false};  // datagrams taken and not yet queued

    std::thread thread_;
};

}  // namespace quillmere_net::net
