#include "host/server/system_events/system_events.h"

#include "kit/reach/network_notices.h"
#include "platform/power/inhibitors.h"

namespace qm::host {

// logind's announcements, each edge handed to the executor. A delay inhibitor is held while awake
// and let go once "asleep" has been published.
struct SystemEvents::SleepWatch {
    std::unique_ptr<power::SleepAnnouncements> announcements;
    std::unique_ptr<power::Inhibitor> delay;  // touched on the executor only

    // The delay inhibitor, taken on the executor (a blocking call of at most 3 s).
    void takeDelay() {
        if (!delay) delay = power::inhibitSleep("sleep", "Quillmere", "Telling paired devices this computer sleeps", "delay");
    }
    void releaseDelay() { delay.reset(); }
};

SystemEvents::SystemEvents(runtime::Executor& executor, Hooks hooks) : executor_(executor), hooks_(std::move(hooks)) {
    if (!hooks_.log) hooks_.log = [](std::string_view) {};
    if (!hooks_.readPath) hooks_.readPath = [] { return net::readPath(reach::NetworkInfo::interfacePolicy()); };
    if (!hooks_.interfaceAddresses) hooks_.interfaceAddresses = [] { return reach::NetworkInfo::interfaceAddresses(); };
}

SystemEvents::~SystemEvents() {
    *alive_ = false;
    if (pathMonitor_) pathMonitor_->stop();
    sleepWatch_.reset();
}

void SystemEvents::willSleep() {
    if (hooks_.publishAsleep) hooks_.publishAsleep();
    // "asleep" has gone out: the machine may sleep now.
    if (sleepWatch_) sleepWatch_->releaseDelay();
}

void SystemEvents::didWake() {
    if (sleepWatch_) sleepWatch_->takeDelay();
    runtime::spawn(executor_, afterWake());
}

runtime::Task<void> SystemEvents::afterWake() {
    std::weak_ptr<bool> alive = alive_;
    if (hooks_.expireAccess) hooks_.expireAccess();
    if (hooks_.refreshGrantExchange) hooks_.refreshGrantExchange();
    if (hooks_.refreshLeases) {
        auto refreshing = hooks_.refreshLeases();
        co_await std::move(refreshing);
    }
    (void)alive;
}

void SystemEvents::pathUpdated() {
    const auto path = hooks_.readPath();
    if (!networkChange_.isChange(path, hooks_.interfaceAddresses())) return;
    std::vector<std::string> names;
    for (const auto& i : path.interfaces) names.push_back(i.name);
    runtime::spawn(executor_, afterChange(std::move(names)));
}

runtime::Task<void> SystemEvents::afterChange(std::vector<std::string> interfaces) {
    std::string joined;
    for (const auto& name : interfaces) joined += (joined.empty() ? "" : ", ") + name;
    hooks_.log("network changed: " + joined);
    if (hooks_.markPresenceBusy) hooks_.markPresenceBusy(presenceBusy);
    std::weak_ptr<bool> alive = alive_;
    auto settling = runtime::sleepFor(settleDelay);
    (void)co_await settling;  // a cancelled wait still tells the services
    auto living = alive.lock();
    if (!living || !*living) co_return;
    if (hooks_.tellSessionNode) hooks_.tellSessionNode();
    if (hooks_.tellInviteMesh) hooks_.tellInviteMesh();
    if (hooks_.refreshLeases) {
        auto refreshing = hooks_.refreshLeases();
        co_await std::move(refreshing);
    }
}

void SystemEvents::cloudPush() {
    hooks_.log("presence: note board push");
    if (hooks_.checkKnocksFromPush) executor_.post([alive = std::weak_ptr<bool>(alive_), f = hooks_.checkKnocksFromPush] {
        if (auto a = alive.lock(); a && *a) f();
    });
    if (hooks_.refreshAccountNetwork) hooks_.refreshAccountNetwork();
}

bool SystemEvents::startPathMonitor() {
    if (pathMonitor_) return true;
    std::weak_ptr<bool> alive = alive_;
    pathMonitor_ = reach::NetworkNotices::start(executor_, [this, alive] {
        if (auto a = alive.lock(); a && *a) pathUpdated();
    });
    return pathMonitor_ != nullptr;
}

bool SystemEvents::observeSleepAndWake() {
    if (sleepWatch_) return true;
    std::weak_ptr<bool> alive = alive_;
    runtime::Executor* executor = &executor_;
    power::SleepAnnouncements::Handlers handlers;
    handlers.sleep = [this, alive, executor](bool sleeping) {
        executor->post([this, alive, sleeping] {
            auto a = alive.lock();
            if (!a || !*a) return;
            if (sleeping) willSleep();
            else didWake();
        });
    };
    handlers.powerOff = [this, alive, executor] {
        executor->post([this, alive] {
            auto a = alive.lock();
            if (a && *a && hooks_.willPowerOff) hooks_.willPowerOff();
        });
    };
    auto watch = std::make_unique<SleepWatch>();
    watch->announcements = power::SleepAnnouncements::start(std::move(handlers));
    if (!watch->announcements) return false;
    watch->takeDelay();
    sleepWatch_ = std::move(watch);
    return true;
}

}  // namespace qm::host
