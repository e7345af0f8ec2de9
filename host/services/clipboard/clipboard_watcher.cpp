#include "host/services/clipboard/clipboard_watcher.h"

#include <algorithm>

#include "platform/clipboard_text/text_types.h"

namespace qm::host::clipboard {

bool isConcealed(const std::vector<std::string>& types) {
    return std::any_of(types.begin(), types.end(), [](const std::string& type) {
        return type == "org.nspasteboard.ConcealedType" || type == "x-kde-passwordManagerHint";
    });
}

ClipboardWatcher::ClipboardWatcher(Pasteboard& pasteboard, std::unique_ptr<Ticker> ticker, bool enabled)
    : pasteboard_(pasteboard), ticker_(std::move(ticker)), changeCount_(pasteboard.changeCount()), enabled_(enabled) {}

ClipboardWatcher::~ClipboardWatcher() { stop(); }

void ClipboardWatcher::start() {
    if (polling_) return;
    polling_ = true;
    ticker_->start(pollSeconds, [this] { tick(); });
}

void ClipboardWatcher::stop() {
    if (!polling_) return;
    polling_ = false;
    ticker_->stop();
}

void ClipboardWatcher::tick() {
    if (!enabled_) return;
    const auto count = pasteboard_.changeCount();
    if (count == changeCount_) return;
    const auto types = pasteboard_.types();
    if (isConcealed(types)) {
        changeCount_ = count;
        return;
    }
    auto read = pasteboard_.text();
    // Text offered but not handed over: the application that holds it was too slow to answer (a
    // busy machine), and the next poll asks it again; an owner that never answers is given up on
    // after a few.
    if (!read && platform_clipboard::offersText(types)) {
        if (unreadCount_ != count) {
            unreadCount_ = count;
            unreadTries_ = 0;
        }
        if (++unreadTries_ < unreadTriesMost) return;
    }
    changeCount_ = count;
    auto text = sync_.localChanged(read);
    if (text && onLocalCopy) onLocalCopy(*text);
}

void ClipboardWatcher::applyRemote(const std::string& text) {
    if (!enabled_) return;
    auto accepted = sync_.remoteChanged(text);
    if (!accepted) return;
    pasteboard_.write(*accepted);
    changeCount_ = pasteboard_.changeCount();
}

}  // namespace qm::host::clipboard
