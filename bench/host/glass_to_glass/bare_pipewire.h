// The bare Wayland pipeline of the glass-to-glass benchmark: what one would assemble from
// libpipewire and FFmpeg to send a screen cast on. One pw_stream of its own on the screen cast's
// node (BGRx/BGRA/RGBx/RGBA in shared memory, as the compositor offers it); each picture that
// arrives is converted by swscale straight from the compositor's memory into the encoder's frame
// and encoded (bench/support/bare_video_encode.h), all on the stream's own loop thread; the
// access units go to `onUnit` there.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qm::bench {

class BarePipeWire {
public:
    using UnitHandler = std::function<void(const std::uint8_t*, std::size_t)>;
    // `fd`: a PipeWire remote (the portal's, taken over), or -1 for the socket `runtimeDir` holds.
    // `bitrate`: the encoder's cap, bits a second.
    BarePipeWire(int fd, const std::string& runtimeDir, std::uint32_t node, bool h264, int width, int height,
                 UnitHandler onUnit, int bitrate = 12'000'000);
    ~BarePipeWire();
    BarePipeWire(const BarePipeWire&) = delete;
    BarePipeWire& operator=(const BarePipeWire&) = delete;

    // Empty while it works.
    std::string problem() const;
    // The loop thread's processor time so far, seconds.
    double cpuSeconds() const;
    // Pictures taken from the stream so far.
    long long pictures() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::bench
