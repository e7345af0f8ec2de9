// What the grabbers of a picture source several of them share (a PipeWire stream, a screen
// copier) have in common. Each has an eventfd of its own, on the source's list for the grabber's
// life, that the source writes to at each new picture, pointer change and failure; and each
// leaves windows out by withholding the whole picture while any are to be. The list is kept
// under the source's mutex; a grabber runs on its capture thread.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/capture/frame_grabber.h"
#include "platform/capture/window_exclusion.h"

namespace qm::platform_capture {

// The source's side: the grabbers' descriptors. Under the source's mutex.
class WakeList {
public:
    void tell() const {
        const std::uint64_t one = 1;
        for (const int fd : fds_) [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
    }
    void add(int fd) { fds_.push_back(fd); }
    void remove(int fd) { std::erase(fds_, fd); }

private:
    std::vector<int> fds_;
};

// A grabber's side: its descriptor, on the source's list while it lives. Without an eventfd
// (none could be made) the grabber has no descriptor to wait on and `fd` is -1.
class GrabberWake {
public:
    GrabberWake(std::mutex& sourceMutex, WakeList& list) : mutex_(sourceMutex), list_(list) {
        fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd_ < 0) return;
        std::lock_guard lock(mutex_);
        list_.add(fd_);
    }
    ~GrabberWake() {
        if (fd_ < 0) return;
        {
            std::lock_guard lock(mutex_);
            list_.remove(fd_);
        }
        ::close(fd_);
    }
    GrabberWake(const GrabberWake&) = delete;
    GrabberWake& operator=(const GrabberWake&) = delete;

    int fd() const { return fd_; }
    // Takes the wakes written so far, before the grabber looks at what changed.
    void drain() const {
        std::uint64_t count = 0;
        [[maybe_unused]] auto read = ::read(fd_, &count, sizeof count);
    }

private:
    std::mutex& mutex_;
    WakeList& list_;
    int fd_ = -1;
};

// The grabber's side of both: the source it keeps, its size and bounds once open, its wake and
// its withholding. `Source` has the `mutex_` its `watchers_` are kept under.
template <class Source>
class SharedSourceGrabber : public FrameGrabber {
public:
    int width() const override { return width_; }
    int height() const override { return height_; }
    Area bounds() const override { return area_; }
    // Windows are left out by withholding the whole picture while any are to be.
    bool excludesWindows() const override { return true; }
    int changeFd() const override { return wake_.fd(); }

protected:
    explicit SharedSourceGrabber(std::shared_ptr<Source> source, Area area = {})
        : source_(std::move(source)), area_(area), wake_(source_->mutex_, source_->watchers_) {}

    // One row of `width` four-byte pixels into our BGRA order: as it is, or with red and blue
    // swapped for a source in RGB order.
    static void copyRow(std::uint8_t* out, const std::uint8_t* in, int width, bool swapRedBlue) {
        if (!swapRedBlue) {
            std::memcpy(out, in, std::size_t(width) * 4);
            return;
        }
        for (int x = 0; x < width; ++x, in += 4, out += 4) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = in[3];
        }
    }

    // hasChange's first look: takes the wakes, then whether withholding has news of its own.
    std::optional<bool> wakeNews(const WindowExclusion* exclusion) {
        wake_.drain();
        return withholding_.news(exclusion);
    }

    // Made before the wake and gone after it: the wake leaves the source's list under its mutex.
    const std::shared_ptr<Source> source_;
    int width_ = 0, height_ = 0;
    Area area_;
    bool first_ = true;  // the next grab takes the picture whether or not it changed
    Withholding withholding_;

private:
    GrabberWake wake_;
};

}  // namespace qm::platform_capture
