/*
 * Follows and serves the clipboard of the shared session, with count_ as the version that ties the
 * parts together. attach() registers two callbacks: one records a new owner and raises count_, the
 * other queues paste requests, which run() takes on its own thread and handOver() answers from
 * ours_. text() reads on demand and caches the result under its count. One mutex guards this
 * state; it is not held while a pipe is read or written, because the application at the other end
 * may stall.
 */
#include "platform/mutter/mutter_clipboard.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/clipboard_text/text_types.h"
#include "platform/mutter/remote_session.h"

namespace qm::platform_mutter {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto ownerLimit = std::chrono::seconds(1);

// Waits for `events` on `fd` until `until`; false when the time ran out or the descriptor failed.
bool ready(int fd, short events, Clock::time_point until) {
    for (;;) {
        // Worked out afresh each round, so interrupted polls don't stretch the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd wanted{fd, events, 0};
        const int n = ::poll(&wanted, 1, int(left));
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && (wanted.revents & (events | POLLHUP));
    }
}

// Everything the owner writes, up to `limit` bytes, within the time.
std::optional<std::string> readAll(int fd, std::size_t limit, Clock::time_point until) {
    std::string out;
    char chunk[16384];
    // An error or a time-out gives nothing, not the part read so far; reaching the limit gives the
    // cut text.
    while (out.size() < limit) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            // Takes what still fits: with room for 10 bytes and 16384 read, 10 are appended and
            // the loop ends.
            out.append(chunk, std::min<std::size_t>(std::size_t(n), limit - out.size()));
            continue;
        }
        if (n == 0) return out;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !ready(fd, POLLIN, until)) return std::nullopt;
    }
    return out;
}

bool writeAll(int fd, const std::string& text, Clock::time_point until) {
    // A pipe may take part of the text, so this marks how far it got. Empty text counts as written
    // at once.
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n > 0) {
            at += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || !ready(fd, POLLOUT, until)) return false;
    }
    return true;
}

}  // namespace

const std::vector<std::string>& MutterClipboard::textTypes() {
    static const std::vector<std::string> types(platform_clipboard::textTypes.begin(),
                                                platform_clipboard::textTypes.end());
    return types;
}

MutterClipboard::MutterClipboard(std::function<void()> use, std::function<void(std::string_view)> log)
    : use_(std::move(use)), log_(std::move(log)) {
    // Started once the other members exist, because run() uses the mutex and the queue right away.
    thread_ = std::thread([this] { run(); });
}

MutterClipboard::~MutterClipboard() {
    {
        // Set under the mutex, so run() can't miss it between its test and its wait.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MutterClipboard::attach(const std::shared_ptr<RemoteSession>& session) {
    // Weak, so a queued paste request doesn't keep an ended session alive.
    std::weak_ptr<RemoteSession> weak = session;
    const bool enabled = session->enableClipboard(
        [this](const SelectionOwner& owner) {
            std::lock_guard lock(mutex_);
            // Our own content raises the count too; ownContent_ tells the two cases apart.
            ++count_;
            ownContent_ = owner.sessionIsOwner;
            types_ = owner.sessionIsOwner ? textTypes() : owner.mimeTypes;
            readText_.reset();
        },
        [this, weak](const SelectionTransfer& request) {
            {
                std::lock_guard lock(mutex_);
                transfers_.push_back({weak, request});
            }
            wake_.notify_all();
        });
    bool offer = false;
    if (!enabled && log_) log_("clipboard: mutter does not share its clipboard with this session");
    {
        std::lock_guard lock(mutex_);
        if (!enabled) return;
        session_ = session;
        // A write() made while no session ran is offered now. The flag is taken under the lock and
        // the offer is sent after it.
        offer = offerPending_;
        offerPending_ = false;
    }
    if (offer) session->setSelection(textTypes());
}

std::int64_t MutterClipboard::changeCount() {
    // Called before the mutex is taken, because it leads into the desktop object, which has locks
    // of its own.
    if (use_) use_();
    std::lock_guard lock(mutex_);
    return count_;
}

std::vector<std::string> MutterClipboard::types() {
    std::lock_guard lock(mutex_);
    return types_;
}

std::optional<std::string> MutterClipboard::text() {
    std::shared_ptr<RemoteSession> session;
    std::string type;
    std::int64_t at = 0;
    {
        std::lock_guard lock(mutex_);
        if (ownContent_) return ours_;
        // A failed read is cached as well, so an owner that does not answer is not waited for
        // again until the content changes.
        if (readAt_ == count_) return readText_;
        session = session_.lock();
        const auto found = platform_clipboard::textTypeOf(types_);
        if (!session || !found) return std::nullopt;
        type = *found;
        at = count_;
    }
    std::string problem;
    auto fd = session->selectionRead(type, &problem);
    std::optional<std::string> text;
    if (fd) text = readAll(fd.get(), readLimit, Clock::now() + ownerLimit);
    std::lock_guard lock(mutex_);
    // The content may have changed during the read. If it was read at count 7 and count_ is now 8,
    // the text is returned but not cached, and the next call reads again.
    if (at == count_) {
        readAt_ = at;
        readText_ = text;
    }
    return text;
}

void MutterClipboard::write(const std::string& text) {
    if (use_) use_();
    std::shared_ptr<RemoteSession> session;
    {
        std::lock_guard lock(mutex_);
        // Replaced before the offer is made, so a paste that comes in between already gets the new
        // text.
        ours_ = text;
        session = session_.lock();
        if (!session || session->ended()) {
            offerPending_ = true;  // offered once the session runs
            return;
        }
    }
    session->setSelection(textTypes());
}

void MutterClipboard::run() {
    ::pthread_setname_np(::pthread_self(), "quillmere.clip");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (transfers_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto transfer = std::move(transfers_.front());
        transfers_.pop_front();
        // handOver() takes the mutex itself and can wait for the pasting application, while new
        // requests must still get into the queue.
        lock.unlock();
        handOver(transfer);
        lock.lock();
    }
}

void MutterClipboard::handOver(const Transfer& transfer) {
    auto session = transfer.session.lock();
    if (!session) return;
    std::optional<std::string> text;
    {
        std::lock_guard lock(mutex_);
        text = ours_;
    }
    std::string problem;
    auto fd = session->selectionWrite(transfer.request.serial, &problem);
    const bool written = fd && text && writeAll(fd.get(), *text, Clock::now() + ownerLimit);
    // Closed before the result is told, so that the reader sees the end of the text.
    fd.reset();
    // Reported on failure too, so that mutter learns how the request ended.
    session->selectionWriteDone(transfer.request.serial, written);
}

}  // namespace qm::platform_mutter
