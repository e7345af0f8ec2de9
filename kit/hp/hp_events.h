// What a high-performance session reports to its viewer, and the bounded queue that carries it:
// the newest 256 events wait, older ones give way, so a slow consumer never holds the reading side
// back. The queue may be used from any thread; its lock is never held while calling out.
//
// mediaAnswer and mediaAnswerUnreadable carry SRTP master keys: they are never logged or stored
// by the library (the failure log included), and a viewer should treat them the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/hp/hp_clipboard.h"
#include "kit/hp/hp_cursor.h"
#include "kit/hp/hp_display.h"
#include "kit/hp/hp_metadata.h"
#include "kit/media_plane/media_stream_options.h"

namespace qm::hp {

struct AppleHPEvent {
    enum class Kind {
        resized,                // width, height
        layout,                 // layout
        cursor,                 // cursor
        clipboard,              // pasteboard
        clipboardText,          // text
        keyboardSource,         // keyboardSource
        deviceInfo,             // deviceInfo
        status,                 // command
        mediaAnswer,            // mediaAnswer
        mediaAnswerUnreadable,  // bytes: the whole message as rebuilt
        rekeyed,                // generation
        frame,
        mediaAnnounced,
        mediaReofferNeeded,
    };

    Kind kind = Kind::frame;
    int width = 0;
    int height = 0;
    std::optional<HPDisplayLayout> layout;
    std::optional<HPCursorImage> cursor;
    std::optional<HPPasteboard> pasteboard;
    std::string text;
    std::optional<HPKeyboardSource> keyboardSource;
    std::optional<HPDeviceInfo> deviceInfo;
    std::uint16_t command = 0;
    std::optional<mediaplane::MediaStreamOptions> mediaAnswer;
    std::vector<std::uint8_t> bytes;
    std::uint32_t generation = 0;

    static AppleHPEvent of(Kind kind) {
        AppleHPEvent e;
        e.kind = kind;
        return e;
    }
};

class HPEventQueue {
public:
    static constexpr std::size_t capacity = 256;

    // Adds an event, dropping the oldest waiting one when full; nothing after finish().
    void yield(AppleHPEvent event);
    // Ends the stream: the waiting events can still be taken, then next() gives nothing.
    void finish();
    // The next event, waiting up to `limit`; nothing at the end of the stream or on time-out.
    std::optional<AppleHPEvent> next(std::chrono::milliseconds limit = std::chrono::hours(24));
    bool finished() const;

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<AppleHPEvent> events_;
    bool finished_ = false;
};

}  // namespace qm::hp
