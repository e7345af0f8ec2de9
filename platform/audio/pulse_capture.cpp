// The recording over libpulse's threaded main loop: the loop's thread is the capture's thread;
// the caller waits on the loop's condition for the context and the stream to come up (or fail),
// bounded by a timer on the loop so a server that accepts and never answers cannot hang it.
#include "platform/audio/sound_capture.h"

#include <pulse/pulseaudio.h>

#include <chrono>

namespace qm::platform_audio {
namespace {

constexpr const char* threadLabel = "quillmere.audio";
constexpr pa_usec_t answerLimit = 3'000'000;
constexpr std::uint32_t blockMillis = 10;

std::uint64_t steadyMicros() {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
}

// One connection to the sound server on a threaded main loop, optionally with a recording stream.
class PulseConnection final : public SoundCapture {
public:
    PulseConnection(SoundHandler handler, SoundFormat format) : handler_(std::move(handler)), format_(format), clock_(format.sampleRate) {}
    ~PulseConnection() override { stop(); }

    // Connects (and records when asked); the error text when that fails.
    std::string open(bool record) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return "the sound server's main loop could not be made";
        pa_threaded_mainloop_set_name(loop_, threadLabel);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quillmere");
        if (!context_) return "the sound server's context could not be made";
        pa_context_set_state_callback(context_, &PulseConnection::contextChanged, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return std::string("no sound server: ") + pa_strerror(pa_context_errno(context_));
        if (pa_threaded_mainloop_start(loop_) < 0) return "the sound server's thread could not start";
        started_ = true;

        pa_threaded_mainloop_lock(loop_);
        timer_ = pa_context_rttime_new(context_, pa_rtclock_now() + answerLimit, &PulseConnection::timedOut, this);
        std::string error = waitForContext();
        if (error.empty() && record) error = startStream();
        if (timer_) {
            pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
            timer_ = nullptr;
        }
        pa_threaded_mainloop_unlock(loop_);
        return error;
    }

    void stop() override {
        if (!loop_) return;
        if (started_) {
            pa_threaded_mainloop_lock(loop_);
            teardownLocked();
            pa_threaded_mainloop_unlock(loop_);
            pa_threaded_mainloop_stop(loop_);
        } else {
            teardownLocked();
        }
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

private:
    void teardownLocked() {
        if (timer_) {
            pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
            timer_ = nullptr;
        }
        if (stream_) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
    }

    std::string waitForContext() {
        for (;;) {
            const auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) return {};
            if (!PA_CONTEXT_IS_GOOD(state))
                return std::string("no sound server: ") + pa_strerror(pa_context_errno(context_));
            if (timedOut_) return "no sound server: it did not answer within 3 s";
            pa_threaded_mainloop_wait(loop_);
        }
    }

    std::string startStream() {
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_FLOAT32LE;
        spec.rate = format_.sampleRate;
        spec.channels = std::uint8_t(format_.channels);
        if (!pa_sample_spec_valid(&spec)) return "the sound format is not one the server takes";
        stream_ = pa_stream_new(context_, "Screen sound", &spec, nullptr);
        if (!stream_) return std::string("no recording: ") + pa_strerror(pa_context_errno(context_));
        pa_stream_set_state_callback(stream_, &PulseConnection::streamChanged, this);
        pa_stream_set_read_callback(stream_, &PulseConnection::readable, this);
        pa_buffer_attr attributes{};
        attributes.maxlength = std::uint32_t(-1);
        attributes.fragsize = std::uint32_t(pa_usec_to_bytes(blockMillis * 1000, &spec));
        attributes.tlength = attributes.prebuf = attributes.minreq = std::uint32_t(-1);
        if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attributes, PA_STREAM_ADJUST_LATENCY) < 0)
            return std::string("no recording: ") + pa_strerror(pa_context_errno(context_));
        for (;;) {
            const auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) return {};
            if (!PA_STREAM_IS_GOOD(state))
                return std::string("no recording of the default output: ") + pa_strerror(pa_context_errno(context_));
            if (timedOut_) return "no recording: the sound server did not answer within 3 s";
            pa_threaded_mainloop_wait(loop_);
        }
    }

    static void contextChanged(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<PulseConnection*>(self)->loop_, 0);
    }
    static void streamChanged(pa_stream*, void* self) {
        pa_threaded_mainloop_signal(static_cast<PulseConnection*>(self)->loop_, 0);
    }
    static void timedOut(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* self = static_cast<PulseConnection*>(userdata);
        self->timedOut_ = true;
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    // Runs on the loop's thread with the loop locked.
    static void readable(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<PulseConnection*>(userdata);
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            const std::uint64_t arrival = steadyMicros();
            if (data) {
                const std::size_t samples = bytes / sizeof(float);
                SoundBlock block;
                block.channels = deinterleave(static_cast<const float*>(data), samples, self->format_.channels);
                const std::size_t frames = block.channels.empty() ? 0 : block.channels.front().size();
                if (frames > 0) {
                    block.ptsMicros = self->clock_.next(arrival, frames);
                    if (self->handler_) self->handler_(std::move(block));
                }
            }
            // A hole (no data) is dropped; the clock jumps over it with the next block.
            pa_stream_drop(stream);
        }
    }

    SoundHandler handler_;
    SoundFormat format_;
    SoundClock clock_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_time_event* timer_ = nullptr;
    bool started_ = false;
    bool timedOut_ = false;
};

}  // namespace

OpenSound openMonitorCapture(SoundHandler onSound, SoundFormat format) {
    auto connection = std::make_unique<PulseConnection>(std::move(onSound), format);
    OpenSound result;
    result.error = connection->open(true);
    if (result.error.empty()) result.capture = std::move(connection);
    return result;
}

bool soundServerReachable(std::string* why) {
    PulseConnection connection(nullptr, {});
    const auto error = connection.open(false);
    if (why) *why = error;
    return error.empty();
}

}  // namespace qm::platform_audio
