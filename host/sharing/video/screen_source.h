// One capture of a display or a window (or a synthetic test pattern when nothing was started):
// a thread of its own ("quillmere.capture") reads the screen up to the asked frame rate and hands
// each changed picture, with strictly rising presentation times, to the frame handler. Where the
// grabber tells of changes (the X server's damage, the compositor's frames), the thread sleeps
// until one comes and reads it at once, or as soon as the frame rate allows; otherwise it asks the
// grabber once an interval. An unchanged screen yields no frame; the owner asks for the latest
// one again with scheduleReplay. A picture the window system lends (a compositor's shared memory)
// is handed on as it is, without a copy.
// Methods may be called from any thread; the frame handlers run on the capture thread. The owner
// calls stopAndWait before letting a started source go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kit/media/media_time.h"
#include "kit/media/pixel_buffer.h"
#include "kit/wire/permissions.h"
#include "kit/wire/screen_types.h"
#include "platform/capture/frame_grabber.h"
#include "platform/display/displays.h"

namespace qm::host::video {

using Rect = platform_display::Rect;

// What a source produces: nothing (with the reason), the screen, or the test pattern.
struct SourceMode {
    enum class Kind { unavailable, screen, testPattern };
    Kind kind = Kind::testPattern;
    wire::CaptureStatus status = wire::CaptureStatus::interrupted;  // for unavailable only

    static SourceMode unavailable(wire::CaptureStatus s) { return {Kind::unavailable, s}; }
    static SourceMode screen() { return {Kind::screen, wire::CaptureStatus::ready}; }
    friend bool operator==(const SourceMode& a, const SourceMode& b) {
        return a.kind == b.kind && (a.kind != Kind::unavailable || a.status == b.status);
    }
};
std::string describe(const SourceMode& mode);
std::string describe(const wire::StreamSource& source);

// Opens the platform capture of a target; the desktop backend's in the application, fakes in tests.
using GrabberOpener = std::function<platform_capture::OpenResult(const platform_capture::CaptureTarget&)>;


class ScreenSource {
public:
    using FrameHandler = std::function<void(std::shared_ptr<const media::PixelBuffer>, media::MediaTime)>;

    struct StartError {
        bool missingSource = false;  // the display or window is not there (or not on screen)
        std::string description;
    };
    struct Size {
        int width = 0;
        int height = 0;
    };

    ScreenSource(GrabberOpener opener, FrameHandler onFrame, Rect mainBounds = {});
    ~ScreenSource();
    ScreenSource(const ScreenSource&) = delete;
    ScreenSource& operator=(const ScreenSource&) = delete;

    // Called (on the capture thread) when the display or window went away while captured.
    std::function<void()> onInterruption;

    // Starts capturing `source` (a display's id or a window's number). The picture is at most
    // `maxWidth` wide (the height follows) and both sides are even; the encoder scales to it.
    std::variant<Size, StartError> start(const wire::StreamSource& source, bool video, bool showsCursor, int fps,
                                         int maxWidth);
    // Turns frame delivery on or off. Fails when the screen capture has stopped underneath.
    bool setDeliversVideo(bool on);
    // Delivers the latest frame again after `delaySeconds` (0: at once); at most one delayed
    // replay is pending.
    void scheduleReplay(double delaySeconds);
    // Takes a picture at once, for a consumer that has just become ready: a fresh one, or the
    // latest again when nothing changed since it was taken.
    void grabNow();
    // Has the capture look at once whether its picture changed in ways the screen does not report
    // itself (a new set of windows to leave out).
    void recheck();
    // Ends the capture thread and waits for it. Idempotent.
    void stopAndWait();

    SourceMode mode() const;
    void setMode(SourceMode mode);
    bool deliversVideo() const;
    Size size() const;
    Rect inputBounds() const;

    // Whether the running capture really leaves excluded windows out of its frames, and why not.
    bool excludesWindows() const;
    std::string exclusionProblem() const;
    // While held, no frame leaves (nor is kept for a replay): the capture would show windows it
    // was asked to leave out.
    void setPrivacyHold(bool held);
    bool privacyHold() const { return privacyHold_.load(); }

    // The capture size rule: at most maxWidth wide keeping the aspect (truncating), sides even.
    static Size scaledSize(int width, int height, int maxWidth);

private:
    void run();
    void deliver(std::shared_ptr<const media::PixelBuffer> frame, media::MediaTime time);
    std::shared_ptr<media::PixelBuffer> freeBuffer(int width, int height);
    void ensureThread();
    // Wakes the capture thread (and the waiters for its end) to look at the state again.
    void wakeThread();
    // The capture thread's wait: until `until`, a wakeThread, or `changeFd` (when >= 0) readable.
    void sleepUntil(std::chrono::steady_clock::time_point until, int changeFd);

    GrabberOpener opener_;
    FrameHandler onFrame_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;  // the end of the capture thread, for stopAndWait
    int wakeFd_ = -1;               // an eventfd the capture thread sleeps on
    SourceMode mode_;
    Size size_;
    Rect inputBounds_;
    bool deliversVideo_ = false;
    bool streamAlive_ = false;
    bool stopping_ = false;
    bool replayNow_ = false;
    bool grabNow_ = false;
    std::optional<std::chrono::steady_clock::time_point> replayAt_;
    int fps_ = 60;
    std::unique_ptr<platform_capture::FrameGrabber> grabber_;
    std::thread thread_;
    // From the start of the capture thread until it stops using the grabber.
    bool threadRunning_ = false;
    std::atomic<bool> privacyHold_{false};

    // Capture thread only.
    std::shared_ptr<const media::PixelBuffer> latestFrame_;
    media::MediaTime lastTime_ = media::MediaTime::invalid();
    std::vector<std::shared_ptr<media::PixelBuffer>> pool_;
    long long patternIndex_ = 0;
};

}  // namespace qm::host::video
