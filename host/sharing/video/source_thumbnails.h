// Small pictures of every display for the devices that watch them: while anybody watches, a
// thread of its own ("quillmere.thumbnails") takes one picture of each display about once a
// second (the pass's length plus a pause), scales it to 320 pixels wide, encodes it as a JPEG of
// quality 60 and sends the ones whose JPEG changed (by SHA-256, per display) to every watcher in
// one list. The captures leave out the same windows as the video (the cover's and the private
// ones); a pass during which that set changes sends nothing.
//
// Threads: setWatching from any thread (the services call it on the main one); sends happen on
// the thumbnail thread. The destructor waits for the thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/sharing/video/screen_source.h"
#include "kit/wire/screen_types.h"
#include "platform/display/displays.h"

namespace qm::host::video {

struct ThumbnailEnvironment {
    std::function<std::vector<platform_display::Monitor>()> displays;  // in order; none: no pictures
    GrabberOpener openGrabber;
    std::function<bool()> screenCaptureAllowed;  // absent: allowed
    // The windows left out of every picture; absent: none.
    std::shared_ptr<const platform_capture::WindowExclusion> exclusion;
    std::chrono::milliseconds pause{1000};
    int width = 320;
    int quality = 60;
};

class SourceThumbnails {
public:
    using Send = std::function<void(const std::vector<wire::SourceThumbnail>&)>;

    explicit SourceThumbnails(ThumbnailEnvironment environment);
    ~SourceThumbnails();
    SourceThumbnails(const SourceThumbnails&) = delete;
    SourceThumbnails& operator=(const SourceThumbnails&) = delete;

    // On: `watcher` (an identity, once however often it asks) receives each later pass's changed
    // thumbnails through `send`, and the next pass sends every display's to every watcher. Off:
    // it receives nothing more. The passes run while anybody watches.
    void setWatching(bool on, const void* watcher, Send send = {});
    bool watching() const;

private:
    struct Source;
    using Digest = std::array<std::uint8_t, 32>;

    void run();
    void refresh(std::map<std::uint32_t, Source>& sources);

    ThumbnailEnvironment env_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<const void*, Send> watchers_;
    std::map<std::uint32_t, Digest> lastHash_;
    bool threadRunning_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qm::host::video
