// The node's wake pipe: any thread writes one byte to interrupt the engine turn's wait; the
// engine thread waits on `reader()` and drains it. Both ends non-blocking and close-on-exec.
// `wake` is safe from any thread; `drain` only from the thread that runs the turn.
// A wake while one is already pending writes nothing: callers that wake after every operation
// cost one atomic exchange each, not one system call each.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>

namespace quillmere_net::sys {

class Waker {
public:
    // A new pipe, or the operating system's error.
    static std::unique_ptr<Waker> create(std::error_code& error);
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // Writes the byte 0x01 unless a wake-up is already pending; a full pipe also means one is
    // pending, so failure is fine.
    void wake() const;
    // Reads until the pipe is empty, then lets the next wake write again. Whatever a waker
    // did before a wake that wrote nothing is seen by the turn that follows this drain.
    void drain() const;
    // Wake-ups that reached the pipe (for tests).
    std::uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }
    int reader() const { return reader_; }

private:
    Waker(int reader, int writer) : reader_(reader), writer_(writer) {}
    int reader_;
    int writer_;
    mutable std::atomic<bool> pending_{false};
    mutable std::atomic<std::uint64_t> writes_{0};
};

}  // namespace quillmere_net::sys
