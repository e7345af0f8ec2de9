// The node's wake pipe: any thread writes one byte to interrupt the engine turn's wait; the
// engine thread waits on `reader()` and drains it. Both ends non-blocking and close-on-exec.
// `wake` is safe from any thread; `drain` only from the thread that runs the turn.
#pragma once

#include <system_error>
#include <memory>

namespace quillmere_net::sys {

class Waker {
public:
    // A new pipe, or the operating system's error.
    static std::unique_ptr<Waker> create(std::error_code& error);
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // Writes the byte 0x01; a full pipe already means a wake-up is pending, so failure is fine.
    void wake() const;
    // Reads until the pipe is empty.
    void drain() const;
    int reader() const { return reader_; }

private:
    Waker(int reader, int writer) : reader_(reader), writer_(writer) {}
    int reader_;
    int writer_;
};

}  // namespace quillmere_net::sys
