// The main sockets' sending on a thread of its own. The node's thread hands over each flush's
// datagrams in order, with the encryption of the batched transport messages among them still
// to do (their counters and headers are written, see Engine::end_seal_batch_later); this
// thread seals them on crypto workers of its own, then sends the datagrams in the order they
// were handed over. The node's thread meanwhile goes on reading and receiving. The buffers
// come back to it for reuse.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/node/engine.h"
#include "core/node/sockets.h"
#include "core/wg/crypto_workers.h"
#include "core/wg/open_ahead.h"

namespace quillmere_net::net {

class SendStage {
public:
    // Datagrams handed over and not yet sent beyond which send() waits.
    static constexpr std::size_t max_waiting = 8192;

    // `sockets` must outlive the stage and stay bound while it sends (see drain()).
    SendStage(const Sockets& sockets, unsigned crypto_threads);
    // Sends what waits, then stops.
    ~SendStage();
    SendStage(const SendStage&) = delete;
    SendStage& operator=(const SendStage&) = delete;

    // True when nothing handed over is waiting or being sent. Only the node's thread hands
    // datagrams over, so it stays true until that thread does.
    bool idle();
    // Takes `datagrams` (left empty) to send after those handed over before, once `seal` (when
    // given; swapped with an empty one) has run.
    void send(std::vector<node::Transmit>& datagrams, wg::SealLater* seal);
    // Appends the buffers sent since the last call to `out`.
    void collect(std::vector<node::Bytes>& out);
    // Waits until everything handed over is sent.
    void drain();

private:
    struct Batch {
        std::vector<node::Transmit> datagrams;
        wg::SealLater seal;
    };
    void run();

    const Sockets& sockets_;
    wg::CryptoWorkers workers_;
    std::mutex mutex_;
    std::condition_variable work_, progress_;
    std::deque<Batch> queue_;           // guarded by mutex_
    std::vector<Batch> spare_;          // emptied batches, kept with their capacity; guarded by mutex_
    std::size_t waiting_ = 0;           // datagrams queued or being sent; guarded by mutex_
    bool sending_ = false;              // guarded by mutex_
    bool idle_ = false;                 // the thread waits for work; guarded by mutex_
    bool stopping_ = false;             // guarded by mutex_
    std::vector<node::Bytes> sent_;     // guarded by mutex_
    std::thread thread_;
};

}  // namespace quillmere_net::net
