// The computer's sound as heard on the default output: the sound server's monitor of the default
// sink ("@DEFAULT_MONITOR@") recorded over libpulse as 32-bit float samples, delivered planar
// (one array per channel) with presentation times on the steady clock. Works with PulseAudio and
// with pipewire-pulse. A monitor also carries whatever this program plays itself; the host plays
// no sound, so nothing of its own is heard.
//
// Threads: a capture runs the sound server's connection on a thread of its own
// ("quillmere.audio"), and the handler runs there. stop() and the destructor may be called from
// any other thread, never from the handler; they wait until the handler has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm::platform_audio {

struct SoundFormat {
    std::uint32_t sampleRate = 48'000;
    std::uint32_t channels = 2;
};

// One block of recorded sound: `channels` arrays of equal length.
struct SoundBlock {
    std::vector<std::vector<float>> channels;
    // When the block's first sample was heard, in microseconds of the steady clock. Rises from
    // block to block by the block's length, and jumps forward (never back) after a gap.
    std::uint64_t ptsMicros = 0;
};

using SoundHandler = std::function<void(SoundBlock)>;

class SoundCapture {
public:
    virtual ~SoundCapture() = default;
    // Ends the recording; no handler call starts after it returns. Idempotent.
    virtual void stop() = 0;
};

struct OpenSound {
    std::unique_ptr<SoundCapture> capture;
    std::string error;  // why there is none
};

// Starts recording the default sink's monitor. The server named by $PULSE_SERVER (or the user's
// own) is used; none is ever started for it.
OpenSound openMonitorCapture(SoundHandler onSound, SoundFormat format = {});

// Whether a sound server answers; `why` gets the reason when none does.
bool soundServerReachable(std::string* why);

// Turns interleaved samples into planar ones; a trailing partial frame is dropped.
std::vector<std::vector<float>> deinterleave(const float* samples, std::size_t count, std::uint32_t channels);

// The presentation times of consecutive blocks: the first block's time is when it arrived less
// its length; each next one follows the last by its length, unless the arrival shows a gap of
// more than `slackMicros`, when it restarts from the arrival (forward only).
class SoundClock {
public:
    explicit SoundClock(std::uint32_t sampleRate, std::uint64_t slackMicros = 200'000)
        : rate_(sampleRate ? sampleRate : 1), slack_(slackMicros) {}
    std::uint64_t next(std::uint64_t arrivalMicros, std::size_t frames);

private:
    std::uint64_t rate_;
    std::uint64_t slack_;
    bool started_ = false;
    std::uint64_t anchor_ = 0;
    std::uint64_t framesSince_ = 0;
};

}  // namespace qm::platform_audio
