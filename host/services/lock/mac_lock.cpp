#include "host/services/lock/mac_lock.h"

#include <string.h>

#include <algorithm>

#include "platform/input/input_injector.h"

namespace qm::host {
namespace {

constexpr std::uint32_t keysymShiftL = 0xffe1;
constexpr std::uint32_t keysymReturn = 0xff0d;

}  // namespace

std::vector<std::uint32_t> typedKeysyms(const std::string& text) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (i + n > text.size()) break;
        std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += n;
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) continue;
        out.push_back(cp <= 0xFF ? cp : 0x01000000u | cp);
    }
    return out;
}

struct MacLock::Run {
    enum class Stage { wake, shift, typing, checking };
    Request request;
    std::vector<std::uint32_t> keysyms;
    std::size_t next = 0;
    int checksDone = 0;
    Stage stage = Stage::wake;
};

MacLock::MacLock(runtime::Executor& main, platform_input::InputInjector& keys, LockProbe probe,
                 std::function<void()> wake)
    : main_(main), keys_(keys), probe_(std::move(probe)), wake_(std::move(wake)) {
    isLocked_ = probe_();
}

MacLock::~MacLock() {
    *alive_ = false;
    pollTimer_.cancel();
    if (current_) ::explicit_bzero(current_->request.password.data(), current_->request.password.size());
    for (auto& r : queue_) ::explicit_bzero(r.password.data(), r.password.size());
}

void MacLock::startMonitoring() {
    if (monitoring_) return;
    monitoring_ = true;
    isLocked_ = probe_();
    if (onChange) onChange(isLocked_);
    poll();
}

void MacLock::poll() {
    pollTimer_ = main_.postAfter(pollInterval, [this, alive = std::weak_ptr<bool>(alive_)] {
        auto live = alive.lock();
        if (!live || !*live || !monitoring_) return;
        refresh();
        poll();
    });
}

void MacLock::stopMonitoring() {
    monitoring_ = false;
    pollTimer_.cancel();
}

void MacLock::refresh() {
    const bool now = probe_();
    if (now == isLocked_) return;
    isLocked_ = now;
    if (onChange) onChange(now);
}

void MacLock::unlock(std::string password, Done done) {
    queue_.push_back({std::move(password), std::move(done)});
    if (!current_) startNext();
}

void MacLock::startNext() {
    if (current_ || queue_.empty()) return;
    current_ = std::make_shared<Run>();
    current_->request = std::move(queue_.front());
    queue_.pop_front();
    if (!probe_()) {
        refresh();
        finish(std::nullopt);
        return;
    }
    const auto now = main_.now();
    std::erase_if(attempts_, [&](auto t) { return now - t >= std::chrono::seconds(60); });
    if (static_cast<int>(attempts_.size()) >= attemptsPerMinute) {
        finish(lock_reason::tooManyTries);
        return;
    }
    attempts_.push_back(now);
    current_->keysyms = typedKeysyms(current_->request.password);
    if (wake_) wake_();
    after(wakeWait, current_);
}

void MacLock::after(std::chrono::milliseconds delay, std::shared_ptr<Run> run) {
    main_.postAfter(delay, [this, alive = std::weak_ptr<bool>(alive_), run = std::move(run)] {
        auto live = alive.lock();
        if (!live || !*live || run != current_) return;
        step(run);
    });
}

void MacLock::step(std::shared_ptr<Run> run) {
    using Stage = Run::Stage;
    switch (run->stage) {
        case Stage::wake:
            keys_.keysym(keysymShiftL, true);
            keys_.keysym(keysymShiftL, false);
            keys_.flush();
            run->stage = Stage::shift;
            after(afterShiftWait, run);
            return;
        case Stage::shift:
        case Stage::typing:
            run->stage = Stage::typing;
            // The lock may have gone (another hand, another unlock): nothing more is typed.
            if (!probe_()) {
                refresh();
                finish(std::nullopt);
                return;
            }
            if (run->next < run->keysyms.size()) {
                keys_.typeKeysym(run->keysyms[run->next++]);
                keys_.flush();
                after(keyGap, run);
                return;
            }
            keys_.keysym(keysymReturn, true);
            keys_.keysym(keysymReturn, false);
            keys_.flush();
            ::explicit_bzero(run->request.password.data(), run->request.password.size());
            std::fill(run->keysyms.begin(), run->keysyms.end(), 0);
            run->stage = Stage::checking;
            after(checkInterval, run);
            return;
        case Stage::checking:
            if (!probe_()) {
                refresh();
                finish(std::nullopt);
            } else if (++run->checksDone >= checks) {
                finish(lock_reason::stillLocked);
            } else {
                after(checkInterval, run);
            }
            return;
    }
}

void MacLock::finish(const std::optional<std::string>& reason) {
    auto run = std::move(current_);
    current_.reset();
    ::explicit_bzero(run->request.password.data(), run->request.password.size());
    std::fill(run->keysyms.begin(), run->keysyms.end(), 0);
    if (!queue_.empty())
        main_.post([this, alive = std::weak_ptr<bool>(alive_)] {
            auto live = alive.lock();
            if (live && *live) startNext();
        });
    if (run->request.done) run->request.done(reason);
}

}  // namespace qm::host
