// The far end of every path the glass-to-glass bench measures: decodes the pictures that arrive,
// reads the frame number back and times it against when it was drawn (Reader), on a thread of its
// own where a bare pipeline hands it access units (Decoding), into one path's figures (Figures).
// Header-only.
#pragma once

#include "bench/host/glass_to_glass/cpu_clocks.h"
#include "bench/host/glass_to_glass/pattern_screen.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace qm::bench::glass {

struct Figures {
    std::vector<double> latencies;  // ms, one per distinct number read
    std::vector<double> arrivals;   // s since the measurement began, one per latency
    std::vector<int> hubKbps;       // the host's: the bitrate its video hub chose, each second
    struct Keyframe {
        double at = 0;           // s since the measurement began, when it was decoded
        std::size_t bytes = 0;   // its access unit
    };
    std::vector<Keyframe> keyframes;
    int distinct = 0, unreadable = 0;
    int drawn = 0;  // numbers that reached the screen while measuring
    double seconds = 0, cpuSeconds = 0;
    double compositorCpuSeconds = NAN;  // Wayland: the compositor's (mutter's, sway's), which composes and casts the screen
    double firstKeyPsnr = NAN;
    std::vector<double> psnr;
    std::string problem;
    int retaken = 0;  // rounds measured again: the compositor sent the first try no picture

    double percentile(double p) const {
        if (latencies.empty()) return NAN;
        auto sorted = latencies;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, std::size_t(p * double(sorted.size() - 1) + 0.5))];
    }
    double framesPerSecond() const { return seconds > 0 ? distinct / seconds : 0; }
    double drawnPerSecond() const { return seconds > 0 ? drawn / seconds : 0; }
    double meanPsnr() const {
        double sum = 0;
        for (double d : psnr) sum += d;
        return psnr.empty() ? NAN : sum / double(psnr.size());
    }
    // Another round of the same path: its pictures and times added to these.
    void add(const Figures& round) {
        retaken += round.retaken;
        if (!round.problem.empty()) {
            if (problem.empty()) problem = round.problem;
            return;
        }
        if (seconds == 0) {
            const int taken = retaken;
            *this = round;
            retaken = taken;
            return;
        }
        latencies.insert(latencies.end(), round.latencies.begin(), round.latencies.end());
        for (double at : round.arrivals) arrivals.push_back(seconds + at);
        hubKbps.insert(hubKbps.end(), round.hubKbps.begin(), round.hubKbps.end());
        for (auto k : round.keyframes) keyframes.push_back({seconds + k.at, k.bytes});
        psnr.insert(psnr.end(), round.psnr.begin(), round.psnr.end());
        distinct += round.distinct;
        unreadable += round.unreadable;
        drawn += round.drawn;
        seconds += round.seconds;
        cpuSeconds += round.cpuSeconds;
        compositorCpuSeconds += round.compositorCpuSeconds;
    }
};

// Decodes whole pictures (Annex B access units) on its own thread, reads the number back and keeps
// the figures while measuring. One decoder thread, so that its CPU time is that thread's.
class Reader {
public:
    Reader(bool h264, int width, int height, const Stamps& stamps, const std::vector<std::uint8_t>& reference)
        : stamps_(stamps), width_(width), height_(height), reference_(reference) {
        const AVCodec* codec = avcodec_find_decoder(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->thread_count = 1;
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~Reader() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    bool ok() const { return ctx_ != nullptr; }

    // One access unit, on the reader's thread.
    void decode(const std::uint8_t* data, std::size_t size) {
        if (!ctx_ || av_new_packet(packet_, int(size)) < 0) return;
        std::copy(data, data + size, packet_->data);
        unitBytes_ = size;
        avcodec_send_packet(ctx_, packet_);
        av_packet_unref(packet_);
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            picture(*frame_);
            av_frame_unref(frame_);
        }
    }
    void measure(bool on) {
        std::lock_guard lock(mutex_);
        if (on) {
            figures_ = {};
            seen_.assign(std::size_t(1) << bits, false);
            started_ = Clock::now();
        } else {
            const auto ended = Clock::now();
            figures_.seconds = std::chrono::duration<double>(ended - started_).count();
            const auto from = started_.time_since_epoch().count(), to = ended.time_since_epoch().count();
            for (const auto& at : stamps_.at) {
                const auto t = at.load();
                figures_.drawn += t >= from && t < to ? 1 : 0;
            }
        }
        measuring_ = on;
    }
    Figures figures() {
        std::lock_guard lock(mutex_);
        return figures_;
    }
    // The number of the last picture read; -1 before one was.
    int lastNumber() const { return lastNumber_; }
    bool sawKeyframe() {
        std::lock_guard lock(mutex_);
        return !std::isnan(firstKeyPsnr_);
    }
    double firstKeyPsnr() {
        std::lock_guard lock(mutex_);
        return firstKeyPsnr_;
    }

private:
    void picture(const AVFrame& f) {
        const auto now = Clock::now().time_since_epoch().count();
        const bool key = f.key_frame || f.pict_type == AV_PICTURE_TYPE_I;
        std::lock_guard lock(mutex_);
        if (f.width != width_ || f.height != height_) {
            figures_.problem = "decoded " + std::to_string(f.width) + "x" + std::to_string(f.height);
            return;
        }
        int number = 0;
        for (int i = 0; i < bits; ++i) {
            const int on = blockLuma(f, i, 0), off = blockLuma(f, i, 1);
            if (std::abs(on - off) < 100) {
                number = -1;
                break;
            }
            if (on > off) number |= 1 << i;
        }
        const bool first = std::isnan(firstKeyPsnr_) && key;
        if (first) firstKeyPsnr_ = psnr(f, std::max(number, 0));
        if (!measuring_) return;
        if (key)
            figures_.keyframes.push_back({double(now - started_.time_since_epoch().count()) / 1e9, unitBytes_});
        if (number < 0) {
            ++figures_.unreadable;
            return;
        }
        lastNumber_ = number;
        if (seen_[std::size_t(number)]) return;
        seen_[std::size_t(number)] = true;
        const auto drawn = stamps_.at[std::size_t(number)].load();
        if (drawn == 0 || now < drawn) return;
        ++figures_.distinct;
        figures_.latencies.push_back(double(now - drawn) / 1e6);
        figures_.arrivals.push_back(double(now - started_.time_since_epoch().count()) / 1e9);
        if (figures_.distinct % 15 == 1) figures_.psnr.push_back(psnr(f, number));
    }
    // The mean luma of the middle of one block of the pattern.
    int blockLuma(const AVFrame& f, int column, int row) const {
        int sum = 0;
        const int x0 = patternX + column * block + block / 4, y0 = patternY + row * block + block / 4;
        for (int y = y0; y < y0 + block / 2; ++y)
            for (int x = x0; x < x0 + block / 2; ++x) sum += f.data[0][std::ptrdiff_t(y) * f.linesize[0] + x];
        return sum / (block * block / 4);
    }
    // Luma PSNR against the screen as drawn with that number.
    double psnr(const AVFrame& f, int number) const {
        double squared = 0;
        for (int y = 0; y < height_; ++y) {
            const std::uint8_t* row = f.data[0] + std::ptrdiff_t(y) * f.linesize[0];
            const std::uint8_t* want = reference_.data() + std::size_t(y) * std::size_t(width_);
            for (int x = 0; x < width_; ++x) {
                int expected = want[x];
                if (x >= patternX && x < patternX + patternW && y >= patternY && y < patternY + patternH)
                    expected = patternBit(number, x - patternX, y - patternY) ? 235 : 16;
                const int d = int(row[x]) - expected;
                squared += double(d * d);
            }
        }
        const double mse = squared / (double(width_) * double(height_));
        return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    }

    const Stamps& stamps_;
    int width_, height_;
    const std::vector<std::uint8_t>& reference_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::mutex mutex_;
    bool measuring_ = false;
    Clock::time_point started_;
    std::vector<bool> seen_;
    Figures figures_;
    double firstKeyPsnr_ = NAN;
    std::atomic<int> lastNumber_{-1};
    std::size_t unitBytes_ = 0;  // the access unit being decoded (a low-delay decoder gives its picture at once)
};

// The reader's own thread in a bare pipeline: access units are queued to it as they leave the
// encoder, so that the encoder never waits for the decoder.
class Decoding {
public:
    explicit Decoding(Reader& reader) : reader_(reader), thread_([this] { run(); }) {}
    ~Decoding() { finish(); }
    void push(const std::uint8_t* data, std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back(data, data + size);
        }
        more_.notify_one();
    }
    // Decodes what is queued, then ends the thread.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        more_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    double cpuSeconds() { return thread_.joinable() ? threadSeconds(thread_.native_handle()) : 0; }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            more_.wait(lock, [&] { return done_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto unit = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            reader_.decode(unit.data(), unit.size());
            lock.lock();
        }
    }

    Reader& reader_;
    std::mutex mutex_;
    std::condition_variable more_;
    std::deque<std::vector<std::uint8_t>> queue_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace qm::bench::glass
