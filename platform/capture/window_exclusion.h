// The windows every display capture leaves out, read by the capture threads for every frame:
// the cover's windows and the host's private windows, as client window XIDs. Writers (the main
// thread) wait for frames being read with the old set, so once a write returns, every frame
// read afterwards leaves the new set out. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

namespace qm::platform_capture {

class WindowExclusion {
public:
    using Windows = std::set<std::uint32_t>;

    void setCover(Windows cover) {
        std::unique_lock lock(mutex_);
        if (cover == cover_) return;
        cover_ = std::move(cover);
        ++generation_;
    }
    void setPrivate(Windows windows) {
        std::unique_lock lock(mutex_);
        if (windows == private_) return;
        private_ = std::move(windows);
        ++generation_;
    }
    Windows cover() const {
        std::shared_lock lock(mutex_);
        return cover_;
    }
    Windows privateWindows() const {
        std::shared_lock lock(mutex_);
        return private_;
    }
    // Both sets together.
    Windows all() const {
        std::shared_lock lock(mutex_);
        Windows out = cover_;
        out.insert(private_.begin(), private_.end());
        return out;
    }

    // What a capture thread holds while it reads one frame: the set and its generation, which
    // rises with every change. Writers wait until it is released.
    class Reading {
    public:
        explicit Reading(const WindowExclusion& box) : lock_(box.mutex_), box_(box) {}
        Windows windows() const {
            Windows out = box_.cover_;
            out.insert(box_.private_.begin(), box_.private_.end());
            return out;
        }
        bool empty() const { return box_.cover_.empty() && box_.private_.empty(); }
        std::uint64_t generation() const { return box_.generation_; }

    private:
        std::shared_lock<std::shared_mutex> lock_;
        const WindowExclusion& box_;
    };

private:
    mutable std::shared_mutex mutex_;
    Windows cover_;
    Windows private_;
    std::uint64_t generation_ = 0;
};

// How a grabber that leaves windows out by withholding the whole picture keeps to it: nothing is
// taken while any window is to be left out, and once none is, only a picture the compositor
// composed a settling time later (the frames still on their way were composed with the window).
// One per grabber, used from its capture thread.
class Withholding {
public:
    using Clock = std::chrono::steady_clock;

    // For the grabber's hasChange: whether withholding has news of its own (true: a stretch
    // began or ended; false: it goes on), or nothing (only the frames can tell).
    std::optional<bool> news(const WindowExclusion* exclusion) const {
        if (!exclusion) return std::nullopt;
        const WindowExclusion::Reading reading(*exclusion);
        if (!reading.empty()) return !withheld_;
        if (withheld_) return true;
        return std::nullopt;
    }
    // For its grab, with the set as this frame reads it: whether the picture is withheld now.
    bool withhold(const std::optional<WindowExclusion::Reading>& exclusion, Clock::duration settle) {
        if (exclusion && !exclusion->empty()) {
            withheld_ = true;
            return true;
        }
        if (withheld_) {
            withheld_ = false;
            composedAfter_ = Clock::now() + settle;
        }
        return false;
    }
    // Whether a stretch ended and no picture composed late enough has been taken since.
    bool settling() const { return composedAfter_.has_value(); }
    // Whether a picture composed at `composed` ends the settling (it may then be taken).
    bool settledBy(Clock::time_point composed) {
        if (composedAfter_ && composed < *composedAfter_) return false;
        composedAfter_.reset();
        return true;
    }
    // For its grab, after `withhold`: whether the picture held (composed at `held`; none held
    // yet: empty) may be taken. The picture that ends a settling is taken whether or not it
    // changed since: `takeWhole` is set then.
    bool mayTake(std::optional<Clock::time_point> held, bool& takeWhole) {
        if (!settling()) return true;
        if (!held || !settledBy(*held)) return false;
        takeWhole = true;
        return true;
    }

private:
    bool withheld_ = false;
    std::optional<Clock::time_point> composedAfter_;
};

}  // namespace qm::platform_capture
