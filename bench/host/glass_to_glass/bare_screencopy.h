// The bare wlroots pipeline of the glass-to-glass benchmark: what one would assemble from
// libwayland and FFmpeg to send a wlroots desktop's screen on. One client of the compositor's
// screen copy of its own: the output copied into shared memory each time it changed
// (copy_with_damage, the next copy asked for once one is encoded), converted by swscale straight
// from that memory into the encoder's frame and encoded (bench/support/bare_video_encode.h), all
// on the client's own thread; the access units go to `onUnit` there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qm::bench {

class BareScreencopy {
public:
    using UnitHandler = std::function<void(const std::uint8_t*, std::size_t)>;
    // `display`: the compositor's socket (a full path); the first output is copied.
    BareScreencopy(const std::string& display, bool h264, int width, int height, UnitHandler onUnit);
    ~BareScreencopy();
    BareScreencopy(const BareScreencopy&) = delete;
    BareScreencopy& operator=(const BareScreencopy&) = delete;

    // Empty while it works.
    std::string problem() const;
    // The client thread's processor time so far, seconds.
    double cpuSeconds() const;
    // Pictures copied so far.
    long long pictures() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::bench
