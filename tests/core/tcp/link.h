// Test devices for the stack: two stacks joined by an in-memory link with a fault injector
// (drop, duplicate, reorder, corrupt, delay, a capacity) and a driven clock. Single-threaded.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "core/tcp/stack.h"

namespace quillmere_net::tcp::test {

struct Faults {
    double drop = 0;       // probability per packet
    double drop_burst = 0;  // mean length of a run of lost packets (0 or 1: each lost alone)
    double duplicate = 0;
    double reorder = 0;    // held back behind the next packet
    double corrupt = 0;    // one byte flipped (the checksum must catch it)
    std::chrono::microseconds delay{100};  // one-way latency
    // Capacity of each direction in bits a second (0: none), with a queue in front of it that
    // holds at most `queue` of sending time; a packet that finds it full is dropped.
    std::uint64_t rate = 0;
    std::chrono::microseconds queue{100000};
};

// Writes packets as a capture file (raw IPv4 link type) that Wireshark opens.
class PcapWriter {
public:
    explicit PcapWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb"), &std::fclose) {
        if (!file_) return;
        const std::uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
        std::fwrite(header, sizeof header, 1, file_.get());
    }
    void write(Instant at, const std::vector<std::uint8_t>& packet) {
        if (!file_) return;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
        const std::uint32_t record[4] = {std::uint32_t(us / 1000000), std::uint32_t(us % 1000000),
                                         std::uint32_t(packet.size()), std::uint32_t(packet.size())};
        std::fwrite(record, sizeof record, 1, file_.get());
        std::fwrite(packet.data(), 1, packet.size(), file_.get());
    }

private:
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
};

// A pair of stacks, A = 10.77.0.1 and B = 10.77.0.2, and the link between them.
class Pair {
public:
    using Packet = std::vector<std::uint8_t>;

    explicit Pair(Faults faults = {}, std::uint64_t seed = 1)
        : a({0x0a4d0001, 16, 1200, seed}), b({0x0a4d0002, 16, 1200, seed + 1}), faults_(faults), rng_(seed) {
        // QM_TCP_PCAP=<file> records what crosses the link (before faults) for a failing test.
        if (const char* path = std::getenv("QM_TCP_PCAP")) pcap_ = std::make_unique<PcapWriter>(path);
    }

    Stack a;
    Stack b;
    Instant now{std::chrono::seconds(1000)};
    // Sees every packet before the faults apply; return false to drop it.
    std::function<bool(bool from_a, const Packet&)> filter;
    // Sees every packet as it is delivered.
    std::function<void(bool to_b, const Packet&)> delivered;

    void set_faults(const Faults& f) { faults_ = f; }

    // Polls both stacks, moves due packets, and advances the clock to the next event (at most
    // `max_step`). Returns false when nothing at all is scheduled.
    bool step(std::chrono::microseconds max_step = std::chrono::milliseconds(50)) {
        a.poll(now);
        b.poll(now);
        carry(a, true);
        carry(b, false);
        deliver_due();
        a.poll(now);
        b.poll(now);
        carry(a, true);
        carry(b, false);
        Instant next = now + max_step;
        bool any = false;
        if (auto t = a.poll_at()) { next = std::min(next, std::max(*t, now)); any = true; }
        if (auto t = b.poll_at()) { next = std::min(next, std::max(*t, now)); any = true; }
        if (!in_flight_.empty()) { next = std::min(next, in_flight_.front().at); any = true; }
        if (next <= now) next = now + std::chrono::microseconds(1);
        now = next;
        return any;
    }

    // Steps until `done` holds or the driven clock moved `limit` ahead; `done` is asked at least
    // every `max_step`.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::microseconds limit = std::chrono::seconds(60),
                   std::chrono::microseconds max_step = std::chrono::milliseconds(50)) {
        const Instant end = now + limit;
        while (now < end) {
            if (done()) return true;
            step(max_step);
        }
        return done();
    }

    std::uint64_t packets_a_to_b = 0, packets_b_to_a = 0;

private:
    struct InFlight {
        Instant at;
        bool to_b;
        Packet packet;
    };

    bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

    // Independent losses, or runs of them with the same share lost (a run starts once in
    // drop / burst packets and each packet in it ends it with 1 / burst).
    bool lost() {
        if (faults_.drop_burst <= 1) return chance(faults_.drop);
        if (in_burst_) {
            in_burst_ = !chance(1 / faults_.drop_burst);
            return true;
        }
        in_burst_ = chance(faults_.drop / faults_.drop_burst / (1 - faults_.drop));
        return in_burst_;
    }

    void carry(Stack& from, bool from_a) {
        for (auto& p : from.take_outbound()) {
            (from_a ? packets_a_to_b : packets_b_to_a)++;
            if (pcap_) pcap_->write(now, p);
            if (filter && !filter(from_a, p)) continue;
            if (lost()) continue;
            if (chance(faults_.corrupt) && !p.empty()) {
                std::uniform_int_distribution<std::size_t> at(0, p.size() - 1);
                p[at(rng_)] ^= 0x5a;
            }
            Instant when = now + faults_.delay;
            if (faults_.rate > 0) {
                // Serialized behind what the queue holds; what finds it full is lost.
                Instant& free = from_a ? line_free_a_ : line_free_b_;
                const Instant start = std::max(free, now);
                if (start - now > faults_.queue) continue;
                free = start + std::chrono::microseconds(p.size() * 8 * 1000000 / faults_.rate);
                when = free + faults_.delay;
            }
            if (chance(faults_.reorder)) when += faults_.delay + std::chrono::microseconds(50);
            if (chance(faults_.duplicate)) push({when, from_a, p});
            push({when, from_a, std::move(p)});
        }
    }

    void push(InFlight f) {
        auto it = std::upper_bound(in_flight_.begin(), in_flight_.end(), f.at,
                                   [](Instant t, const InFlight& x) { return t < x.at; });
        in_flight_.insert(it, std::move(f));
    }

    void deliver_due() {
        while (!in_flight_.empty() && in_flight_.front().at <= now) {
            InFlight f = std::move(in_flight_.front());
            in_flight_.pop_front();
            if (delivered) delivered(f.to_b, f.packet);
            (f.to_b ? b : a).receive(f.packet, now);
        }
    }

    Faults faults_;
    std::mt19937_64 rng_;
    bool in_burst_ = false;
    std::unique_ptr<PcapWriter> pcap_;
    std::deque<InFlight> in_flight_;
    Instant line_free_a_{}, line_free_b_{};
};

}  // namespace quillmere_net::tcp::test
