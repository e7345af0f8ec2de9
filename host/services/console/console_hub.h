// The host's registry of device shells: opens them, finds a device's own shells for input,
// resizing and closing, lists them, lets a device reattach with a replay of what it missed,
// refuses what is not allowed with a consoleEnded carrying a sentence for the user, ends the
// shells of one device or of all when access is withdrawn, and ends shells left detached for
// over an hour. Any thread; `lock_` guards the map only and is never held while a shell works
// or a message is sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/services/console/console_shell.h"

namespace qm::host::console {

inline constexpr std::size_t maxShellsPerDevice = 12;
inline constexpr std::chrono::seconds idleShellLimit{3600};
inline constexpr std::chrono::seconds reaperInterval{60};

class ConsoleHub : public std::enable_shared_from_this<ConsoleHub> {
public:
    struct Settings {
        // The "allowConsole" setting, read at every open; on when it cannot be read.
        std::function<bool()> consoleAllowed = [] { return true; };
        ShellSettings shell;
    };

    static std::shared_ptr<ConsoleHub> make(Settings settings);
    static std::shared_ptr<ConsoleHub> make() { return make(Settings{}); }
    ~ConsoleHub();

    using Channel = std::shared_ptr<ConsoleChannel>;
    void open(const wire::msg::ConsoleOpen& request, const std::string& owner, const Channel& channel);
    void input(const wire::msg::ConsoleInput& request, const std::string& owner);
    void resize(const wire::msg::ConsoleResize& request, const std::string& owner);
    void close(const wire::msg::ConsoleClose& request, const std::string& owner);
    void list(const std::string& owner, const Channel& channel);

    // The device's channel closed: its shells keep running, detached.
    void detach(const ConsoleChannel* channel);
    // Ends every shell of one owner, or of all, reporting `reason` when each ends.
    void close(const std::string& owner, const std::string& reason);
    void closeAll(const std::string& reason);
    // Hangs up shells detached for longer than the hour at `now`; the reaper runs it each minute.
    void reapIdle(std::chrono::steady_clock::time_point now);
    std::size_t count() const;

private:
    explicit ConsoleHub(Settings settings) : settings_(std::move(settings)) {}
    std::shared_ptr<ConsoleShell> ownedShell(const coding::Uuid& id, const std::string& owner) const;
    void startReaper();
    void refuse(const Channel& channel, const coding::Uuid& id, std::string_view reason) const;

    Settings settings_;
    mutable std::mutex lock_;
    std::map<coding::Uuid, std::shared_ptr<ConsoleShell>> shells_;
    // Shared with the reaper thread, which may outlive the hub by one wake-up.
    struct ReaperState {
        std::mutex lock;
        std::condition_variable wake;
        bool stopping = false;
    };
    std::shared_ptr<ReaperState> reaperState_ = std::make_shared<ReaperState>();
    std::thread reaper_;
};

}  // namespace qm::host::console
