// Shares this computer's clipboard text with the connected devices. A poll every 0.5 s compares
// the clipboard's change counter with the last one handled and reports new text through
// onLocalCopy (text offered that could not be read yet is asked for again at the next polls, a
// few times at most); text from a device is written to the clipboard and its change is taken as handled.
// ClipboardSync keeps a text from bouncing back and anything over 1,000,000 UTF-8 bytes off the
// wire; concealed content (password managers mark it) is never reported. Off ("shareClipboard"
// false), neither direction works. The poll runs from start() until stop() and may start again.
//
// Main executor (the GUI thread) only. The clipboard and the timer are interfaces: Qt's in the
// program, fakes in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/clipboard/clipboard_sync.h"

namespace qm::host::clipboard {

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Rises with every change of the clipboard's content.
    virtual std::int64_t changeCount() const = 0;
    // The formats the clipboard's content is offered in.
    virtual std::vector<std::string> types() const = 0;
    // The plain text on the clipboard; nothing when it holds none.
    virtual std::optional<std::string> text() const = 0;
    // Clears the clipboard and puts `text` on it as plain text.
    virtual void write(const std::string& text) = 0;
};

class Ticker {
public:
    virtual ~Ticker() = default;
    // Calls `tick` every `seconds` until stop().
    virtual void start(double seconds, std::function<void()> tick) = 0;
    virtual void stop() = 0;
};

// Whether content offered in `types` is marked concealed.
bool isConcealed(const std::vector<std::string>& types);

class ClipboardWatcher {
public:
    static constexpr double pollSeconds = 0.5;
    // Polls that ask for one change's text before it counts as holding none.
    static constexpr int unreadTriesMost = 6;

    ClipboardWatcher(Pasteboard& pasteboard, std::unique_ptr<Ticker> ticker, bool enabled);
    ~ClipboardWatcher();

    // Receives each new local clipboard text.
    std::function<void(const std::string&)> onLocalCopy;

    // Starts polling; a second call while it polls does nothing.
    void start();
    void stop();
    bool polling() const { return polling_; }
    // One poll (the timer's tick).
    void tick();
    // A device's `clipboard` text.
    void applyRemote(const std::string& text);
    bool enabled() const { return enabled_; }

private:
    Pasteboard& pasteboard_;
    std::unique_ptr<Ticker> ticker_;
    qm::clipboard::ClipboardSync sync_;
    std::int64_t changeCount_ = 0;
    // The change whose text was offered but not read yet, and how often it was asked for.
    std::int64_t unreadCount_ = 0;
    int unreadTries_ = 0;
    bool enabled_ = true;
    bool polling_ = false;
};

}  // namespace qm::host::clipboard
