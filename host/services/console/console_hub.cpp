#include "host/services/console/console_hub.h"

#include <algorithm>
#include <vector>

#include "host/server/log/host_log.h"
#include "kit/runtime/thread_name.h"

namespace qm::host::console {

namespace text = wire::msg::console_text;

std::shared_ptr<ConsoleHub> ConsoleHub::make(Settings settings) {
    return std::shared_ptr<ConsoleHub>(new ConsoleHub(std::move(settings)));
}

ConsoleHub::~ConsoleHub() {
    {
        std::lock_guard guard(reaperState_->lock);
        reaperState_->stopping = true;
    }
    reaperState_->wake.notify_all();
    if (reaper_.joinable()) {
        if (reaper_.get_id() == std::this_thread::get_id()) {
            reaper_.detach();
        } else {
            reaper_.join();
        }
    }
}

void ConsoleHub::refuse(const Channel& channel, const coding::Uuid& id, std::string_view reason) const {
    channel->send(wire::msg::ConsoleEnded{id, std::nullopt, std::string(reason)});
}

std::shared_ptr<ConsoleShell> ConsoleHub::ownedShell(const coding::Uuid& id, const std::string& owner) const {
    std::lock_guard guard(lock_);
    const auto found = shells_.find(id);
    if (found == shells_.end() || found->second->owner() != owner) return nullptr;
    return found->second;
}

void ConsoleHub::open(const wire::msg::ConsoleOpen& request, const std::string& owner, const Channel& channel) {
    if (settings_.consoleAllowed && !settings_.consoleAllowed()) return refuse(channel, request.id, text::consoleOff);
    std::shared_ptr<ConsoleShell> existing;
    std::size_t mine = 0;
    {
        std::lock_guard guard(lock_);
        if (const auto found = shells_.find(request.id); found != shells_.end()) existing = found->second;
        for (const auto& [id, shell] : shells_) mine += shell->owner() == owner ? 1 : 0;
    }
    if (existing) {
        if (existing->owner() != owner) return refuse(channel, request.id, text::otherDevice);
        existing->resize(request.cols, request.rows);
        existing->attach(channel, request.received);
        return;
    }
    if (request.received != 0) return refuse(channel, request.id, text::notRunning);
    if (mine >= maxShellsPerDevice) return refuse(channel, request.id, text::tooManyShells);

    std::weak_ptr<ConsoleHub> weak = weak_from_this();
    auto onExit = [weak](ConsoleShell& shell, std::optional<std::int32_t> status) {
        if (auto hub = weak.lock()) {
            std::lock_guard guard(hub->lock_);
            if (auto found = hub->shells_.find(shell.id()); found != hub->shells_.end() && found->second.get() == &shell) {
                hub->shells_.erase(found);
            }
        }
        hostLog("console: shell " + shell.id().text().substr(0, 8) + " ended (status " +
                (status ? std::to_string(*status) : std::string("-")) + ")");
    };
    std::string error;
    auto shell = ConsoleShell::start(request.id, owner, request.cols, request.rows, std::move(onExit), error,
                                     settings_.shell);
    if (!shell) return refuse(channel, request.id, std::string(text::couldNotStartPrefix) + error);
    {
        std::lock_guard guard(lock_);
        shells_[request.id] = shell;
    }
    shell->attach(channel, 0);
    startReaper();
    hostLog("console: started " + shell->shellPath() + " (pid " + std::to_string(shell->pid()) + ") for " +
            channel->peerName() + ", " + std::to_string(request.cols) + "x" + std::to_string(request.rows));
}

void ConsoleHub::input(const wire::msg::ConsoleInput& request, const std::string& owner) {
    if (auto shell = ownedShell(request.id, owner)) shell->write(request.data);
}

void ConsoleHub::resize(const wire::msg::ConsoleResize& request, const std::string& owner) {
    if (auto shell = ownedShell(request.id, owner)) shell->resize(request.cols, request.rows);
}

void ConsoleHub::close(const wire::msg::ConsoleClose& request, const std::string& owner) {
    if (auto shell = ownedShell(request.id, owner)) shell->hangUp(std::nullopt);
}

void ConsoleHub::list(const std::string& owner, const Channel& channel) {
    std::vector<std::shared_ptr<ConsoleShell>> mine;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, shell] : shells_) {
            if (shell->owner() == owner) mine.push_back(shell);
        }
    }
    std::stable_sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a->started() < b->started(); });
    wire::msg::Consoles answer;
    for (const auto& shell : mine) {
        const double seconds = std::chrono::duration<double>(shell->started().time_since_epoch()).count();
        answer.consoles.push_back(wire::ConsoleInfo{shell->id(), shell->title(), coding::Date::fromUnixSeconds(seconds)});
    }
    channel->send(answer);
}

void ConsoleHub::detach(const ConsoleChannel* channel) {
    std::vector<std::shared_ptr<ConsoleShell>> all;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, shell] : shells_) all.push_back(shell);
    }
    for (const auto& shell : all) shell->detach(channel);
}

void ConsoleHub::close(const std::string& owner, const std::string& reason) {
    std::vector<std::shared_ptr<ConsoleShell>> matching;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, shell] : shells_) {
            if (shell->owner() == owner) matching.push_back(shell);
        }
    }
    for (const auto& shell : matching) shell->hangUp(reason);
}

void ConsoleHub::closeAll(const std::string& reason) {
    std::vector<std::shared_ptr<ConsoleShell>> all;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, shell] : shells_) all.push_back(shell);
    }
    for (const auto& shell : all) shell->hangUp(reason);
}

void ConsoleHub::reapIdle(std::chrono::steady_clock::time_point now) {
    std::vector<std::shared_ptr<ConsoleShell>> all;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, shell] : shells_) all.push_back(shell);
    }
    for (const auto& shell : all) {
        const auto since = shell->detachedSince();
        if (since && now - *since > idleShellLimit) {
            hostLog("console: ending shell " + shell->id().text().substr(0, 8) + ", unused for an hour");
            shell->hangUp(std::nullopt);
        }
    }
}

std::size_t ConsoleHub::count() const {
    std::lock_guard guard(lock_);
    return shells_.size();
}

void ConsoleHub::startReaper() {
    std::lock_guard guard(lock_);
    if (reaper_.joinable()) return;
    std::weak_ptr<ConsoleHub> weak = weak_from_this();
    reaper_ = std::thread([weak, state = reaperState_] {
        runtime::setCurrentThreadName("quillmere.console.reaper");
        for (;;) {
            {
                std::unique_lock guard(state->lock);
                if (state->wake.wait_for(guard, reaperInterval, [&] { return state->stopping; })) return;
            }
            auto hub = weak.lock();
            if (!hub) return;
            hub->reapIdle(std::chrono::steady_clock::now());
        }
    });
}

}  // namespace qm::host::console
