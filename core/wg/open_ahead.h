// Transport messages opened ahead of their turn, on several threads at once. The engine hands
// a batch of received datagrams over before it handles them one by one: every transport
// message whose session is known and whose counter the replay window could still accept is
// decrypted in parallel into a buffer of its own. When the session then opens that message in
// order, it takes the result instead of decrypting again; the replay window, the statistics
// and everything that follows an authentic message stay on the engine's thread, in the order
// the datagrams came. A message the batch does not hold (or holds for another key) is opened
// in place as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"

namespace quillmere_net::wg {

class CryptoWorkers;

// A session's receive (or send) key, shared with the batches that open (or seal) with it;
// `serial` tells keys apart for the per-thread cipher states.
struct OpenKey {
    OpenKey(std::uint64_t serial, const qm::crypto::SecretKey32& key) : serial(serial), key(key) {}
    std::uint64_t serial;
    qm::crypto::SecretKey32 key;
};

// Receive keys by the local index of their session, sorted by index: what a thread that opens
// ahead of the engine without asking it (the node's receive stage) opens with.
using ReceiveKeys = std::vector<std::pair<std::uint32_t, std::shared_ptr<const OpenKey>>>;

class OpenAhead {
public:
    // Opens what was added, spread over `workers`. Each key is kept alive until clear(), once
    // per run of jobs under it.
    void add(const std::shared_ptr<const OpenKey>& key, std::span<const std::uint8_t> message);
    // Adds `datagram` when it is a transport message to one of `keys`' sessions; anything else
    // (a handshake, a cookie reply, an index not listed, a runt) is left to be opened in place.
    void add_known(std::span<const std::uint8_t> datagram, const ReceiveKeys& keys);
    void run(CryptoWorkers& workers);
    // Opens what was added on the calling thread.
    void run_here();
    // The plaintext (padded) of `message` when this batch opened exactly it with `serial`'s key;
    // `authentic` false when its tag was wrong. Null when the batch does not hold it.
    struct Result {
        bool authentic = false;
        std::span<std::uint8_t> plain;  // stays valid until clear()
    };
    const Result* find(std::span<const std::uint8_t> message, std::uint64_t serial);
    // Hands over the buffer of the message found last, when `packet` is the start of its
    // authentic plaintext: `buffer` comes back holding exactly `packet` (the bytes stay where the
    // workers wrote them) and what `buffer` held takes its place for the next batches. False,
    // with nothing changed, for any other packet.
    bool take(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& buffer);
    void clear();
    std::size_t size() const { return used_; }
    // Trades everything, jobs, results and their buffers, with `other`: a batch opened on
    // another thread takes the place of this one, and goes back the same way.
    void swap(OpenAhead& other) noexcept;

private:
    void open(std::size_t i);
    struct Job {
        const OpenKey* key = nullptr;
        std::span<const std::uint8_t> message;
        std::vector<std::uint8_t> out;  // reused from batch to batch
        Result result;
    };
    std::vector<Job> jobs_;
    std::vector<std::shared_ptr<const OpenKey>> keys_;  // every key a job uses
    std::size_t used_ = 0;
    std::size_t searched_ = 0;  // where the next find starts: messages are found in order
    std::size_t found_ = SIZE_MAX;  // the job find() answered last, until taken or cleared
};

// Transport messages sealed later, together. While a batch of outgoing packets is being
// sealed, a session writes each message's header, counter and padded plaintext at once and
// leaves only the encryption, which `run` then does for all of them on the workers, in place.
// Counters are handed out in order as before; only where the work runs changes.
class SealLater {
public:
    // The key is kept alive until clear(), once per run of jobs under one key: a reference taken
    // per message would bounce its count between this thread and the one that clears.
    void add(const std::shared_ptr<const OpenKey>& key, std::uint8_t* payload, std::size_t padded,
             std::uint64_t counter);
    void run(CryptoWorkers& workers);
    // Whether job `i` sealed (false only when the library failed; its bytes are zeroed then).
    bool sealed(std::size_t i) const { return jobs_[i].sealed; }
    // Where job `i`'s message lies.
    const std::uint8_t* payload(std::size_t i) const { return jobs_[i].payload; }
    void clear();
    std::size_t size() const { return used_; }

private:
    struct Job {
        const OpenKey* key = nullptr;
        std::uint8_t* payload = nullptr;
        std::size_t padded = 0;
        std::uint64_t counter = 0;
        bool sealed = false;
    };
    std::vector<Job> jobs_;
    std::vector<std::shared_ptr<const OpenKey>> keys_;  // every key a job uses
    std::size_t used_ = 0;
};

}  // namespace quillmere_net::wg
