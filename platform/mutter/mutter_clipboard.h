// The desktop's clipboard through mutter's remote-desktop clipboard, which follows whatever
// application has the focus: the change count rises as mutter tells of each new content, whose
// text is read (as UTF-8, at most a second's wait for its owner) only when asked for, so content
// a password manager marks concealed is never read at all; our content is offered as text and
// handed over, on a thread of the clipboard's own ("quillmere.clip"), when an application pastes
// it. While the shared session is not running the clipboard is not followed (the count stands).
//
// Thread-safe; mutter's signals arrive on the bus's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/mutter/mutter_values.h"

namespace qm::platform_mutter {

class RemoteSession;

class MutterClipboard {
public:
    static constexpr std::size_t readLimit = 1'000'001;  // one more than anything shared

    // `use` is called on each of the host's calls: it keeps the shared session running (and asks
    // for it when it is not).
    MutterClipboard(std::function<void()> use, std::function<void(std::string_view)> log);
    ~MutterClipboard();
    MutterClipboard(const MutterClipboard&) = delete;
    MutterClipboard& operator=(const MutterClipboard&) = delete;

    // The shared session started: follow its clipboard.
    void attach(const std::shared_ptr<RemoteSession>& session);

    std::int64_t changeCount();
    std::vector<std::string> types();
    std::optional<std::string> text();
    void write(const std::string& text);

    // The types our content is offered in.
    static const std::vector<std::string>& textTypes();

private:
    struct Transfer {
        std::weak_ptr<RemoteSession> session;
        SelectionTransfer request;
    };
    void run();
    void handOver(const Transfer& transfer);

    std::function<void()> use_;
    std::function<void(std::string_view)> log_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::deque<Transfer> transfers_;
    std::weak_ptr<RemoteSession> session_;
    std::int64_t count_ = 0;
    std::vector<std::string> types_;        // of the newest content
    bool ownContent_ = false;               // the newest content is ours
    std::optional<std::string> readText_;   // its text, once read
    std::int64_t readAt_ = -1;              // the count it was read at
    std::optional<std::string> ours_;       // what we put there, for the applications that paste it
    bool offerPending_ = false;             // ours_ waits for a session to offer it
    std::thread thread_;
};

}  // namespace qm::platform_mutter
