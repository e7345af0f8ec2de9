// The screen lock as devices see it: whether the screen is locked (polled every 2 s while
// monitored, each change reported once), and unlocking it by typing the user's password on the
// lock screen. Unlocks run one at a time: a request that arrives during another waits, then
// starts by looking at the lock again, so it types nothing once the screen is open. The lock is
// read again before the first keystroke, before each further one and before Return, so keystrokes
// never land in whatever has the focus after the lock went away. Main executor only; no locks.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/runtime/executor.h"

namespace qm::platform_input {
class InputInjector;
}

namespace qm::host {

namespace lock_reason {
inline constexpr const char* tooManyTries = "Too many tries. Wait a minute and try again.";
inline constexpr const char* stillLocked = "This computer is still locked. Check the password.";
}  // namespace lock_reason

// The keysyms that type `text` (UTF-8): Latin-1 characters are their own keysyms, the rest
// Unicode keysyms. Control characters are left out (no password field takes them as text).
std::vector<std::uint32_t> typedKeysyms(const std::string& text);

class MacLock {
public:
    // Whether the screen is locked now; a state that can't be read counts as unlocked.
    using LockProbe = std::function<bool()>;
    // Nothing on success, else the reason for the device.
    using Done = std::function<void(const std::optional<std::string>&)>;

    static constexpr std::chrono::milliseconds pollInterval{2000};
    static constexpr std::chrono::milliseconds wakeWait{700};
    static constexpr std::chrono::milliseconds afterShiftWait{500};
    static constexpr std::chrono::milliseconds keyGap{25};
    static constexpr std::chrono::milliseconds checkInterval{200};
    static constexpr int checks = 30;
    static constexpr int attemptsPerMinute = 3;

    // `wake` (may be empty) turns the screen on before the Shift tap of each unlock.
    MacLock(runtime::Executor& main, platform_input::InputInjector& keys, LockProbe probe,
            std::function<void()> wake = {});
    ~MacLock();
    MacLock(const MacLock&) = delete;
    MacLock& operator=(const MacLock&) = delete;

    // Called with the new state on each change noticed; set before monitoring starts.
    std::function<void(bool)> onChange;

    bool isLocked() const { return isLocked_; }
    // Starts polling and reports the current state once; a second start changes nothing.
    void startMonitoring();
    void stopMonitoring();
    // Reads the state; reports it when it changed.
    void refresh();
    // Types `password` and Return on the lock screen; `done` hears the outcome. The password is
    // wiped once typed or dropped.
    void unlock(std::string password, Done done);

private:
    struct Request {
        std::string password;
        Done done;
    };
    struct Run;
    void startNext();
    void finish(const std::optional<std::string>& reason);
    void step(std::shared_ptr<Run> run);
    void after(std::chrono::milliseconds delay, std::shared_ptr<Run> run);
    void poll();

    runtime::Executor& main_;
    platform_input::InputInjector& keys_;
    LockProbe probe_;
    std::function<void()> wake_;
    bool isLocked_ = false;
    bool monitoring_ = false;
    runtime::TimerHandle pollTimer_;
    std::vector<runtime::ContinuousTime> attempts_;
    std::deque<Request> queue_;
    std::shared_ptr<Run> current_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::host
