// One transfer through two nodes of the network core on loopback, driven through its C
// interface as the host drives it (each node with its own engine thread): the raw stream
// figure that other stream benchmarks compare against.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/include/quillmere_net.h"

namespace qm::bench::raw_stream {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t transfer_size = 16u << 20;
inline constexpr std::uint16_t port = 7200;

struct Transfer {
    qm_node* a = nullptr;
    qm_node* b = nullptr;
    int64_t out = 0;
    int64_t in = 0;
    std::size_t sent = 0;
    std::size_t received = 0;
    std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(256 * 1024, 0x5a);
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(256 * 1024);
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;

    std::mutex writing;  // the first write runs on the caller, later ones on a's engine thread

    void write_more() {
        std::lock_guard g(writing);
        while (sent < transfer_size) {
            const int64_t n = qm_stream_write(a, out, chunk.data(), std::min(chunk.size(), transfer_size - sent));
            if (n <= 0) return;
            sent += std::size_t(n);
        }
    }
    void read_all() {
        for (;;) {
            const int64_t n = qm_stream_read(b, in, buffer.data(), buffer.size());
            if (n <= 0) break;
            received += std::size_t(n);
        }
        if (received >= transfer_size) {
            std::lock_guard g(mutex);
            finished = true;
            done.notify_all();
        }
    }
};

// Called on the sending node's engine thread: more room, so more data.
inline void on_writer(void* c, uint64_t, uint32_t mask) {
    if (mask & 2) static_cast<Transfer*>(c)->write_more();
}
// Called on the receiving node's engine thread.
inline void on_reader(void* c, uint64_t, uint32_t mask) {
    if (mask & 1) static_cast<Transfer*>(c)->read_all();
}

inline qm_node* node_with(char digit) {
    const std::string config = "{\"private_key\":\"" + std::string(64, digit) +
                               "\",\"stun_servers\":[],\"streams\":true,\"stream_buffer\":1048576}";
    return qm_node_new2(config.c_str());
}

template <class F>
inline bool wait_for(F&& done) {
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (Clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Seconds to move transfer_size bytes from node a to node b; negative when it failed.
inline double ours_once() {
    Transfer t;
    t.a = node_with('1');
    t.b = node_with('2');
    std::array<std::uint8_t, 32> ka{}, kb{};
    qm_node_public_key(t.a, ka.data());
    qm_node_public_key(t.b, kb.data());
    const auto at = [](qm_node* n) { return "127.0.0.1:" + std::to_string(qm_node_local_port(n)); };
    qm_node_add_peer(t.a, kb.data(), false, at(t.b).c_str());
    qm_node_add_peer(t.b, ka.data(), false, at(t.a).c_str());
    qm_node_start(t.a);
    qm_node_start(t.b);
    double seconds = -1;
    if (wait_for([&] { return qm_node_path(t.a, kb.data()) == 1 && qm_node_path(t.b, ka.data()) == 1; }) &&
        qm_node_listen(t.b, port)) {
        t.out = qm_stream_connect(t.a, kb.data(), port);
        if (t.out > 0 && wait_for([&] { return (t.in = qm_node_accept(t.b, port, nullptr)) > 0; }) &&
            wait_for([&] { return qm_stream_write(t.a, t.out, t.chunk.data(), 1) == 1; })) {
            t.sent = 1;
            qm_stream_set_callback(t.b, t.in, on_reader, &t);
            const auto start = Clock::now();
            qm_stream_set_callback(t.a, t.out, on_writer, &t);
            t.write_more();
            std::unique_lock lock(t.mutex);
            if (t.done.wait_for(lock, std::chrono::seconds(60), [&] { return t.finished; }))
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
    }
    qm_node_free(t.a);
    qm_node_free(t.b);
    return seconds;
}

}  // namespace qm::bench::raw_stream
