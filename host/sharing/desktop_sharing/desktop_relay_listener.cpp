#include "host/sharing/desktop_sharing/desktop_relay_listener.h"

#include "host/server/sessions/peer_name.h"

#include "kit/channel/secure_channel.h"
#include "kit/relay/desktop_relay_transport.h"

namespace qm::host::desktop {

using relay::DesktopRelayTransport;

struct DesktopRelayListener::Task : std::enable_shared_from_this<DesktopRelayListener::Task> {
    Environment env;
    std::shared_ptr<runtime::ExecutorGate> gate;
    Capability capability;
    RelayAdmission admission;
    channel::DeviceIdentity identity;
    Admit admit;
    bool cancelled = false;
    std::optional<DesktopRelayTransport::OpenAttempt> opening;
    std::shared_ptr<channel::OpenAttempt> accepting;
    std::shared_ptr<DesktopRelayTransport> transport;
    runtime::TimerHandle timer;

    Task(Environment e, std::shared_ptr<runtime::ExecutorGate> g, Capability c, RelayAdmission a,
         channel::DeviceIdentity i, Admit h)
        : env(std::move(e)), gate(std::move(g)), capability(std::move(c)), admission(std::move(a)), identity(std::move(i)),
          admit(std::move(h)) {}

    void cancel() {
        cancelled = true;
        timer.cancel();
        if (opening) opening->cancel();
        if (accepting) accepting->cancel();
        // A room still waiting or handshaking goes; an admitted session keeps its connection.
        if (transport && accepting) transport->cancel();
        opening.reset();
        accepting.reset();
        transport.reset();
    }

    void restAndServe() {
        std::weak_ptr<Task> weak = shared_from_this();
        timer = env.executor->postAfter(rest, [weak] {
            if (auto self = weak.lock(); self && !self->cancelled) self->serve();
        });
    }

    void serve() {
        transport.reset();
        accepting.reset();
        const auto options = env.relay ? env.relay() : relay::RendezvousOptions::fromSettings();
        opening.emplace(DesktopRelayTransport::open(capability, DesktopRelayTransport::Role::host, options));
        std::weak_ptr<Task> weak = shared_from_this();
        opening->onDone([weak, gate = gate](DesktopRelayTransport::OpenAttempt::Result result) {
            auto opened = result ? *result : nullptr;
            const bool posted = gate->post([weak, opened] {
                auto task = weak.lock();
                if (!task || task->cancelled) {
                    if (opened) opened->cancel();
                    return;
                }
                task->opened(opened);
            });
            if (!posted && opened) opened->cancel();
        });
    }

    void opened(std::shared_ptr<DesktopRelayTransport> room) {
        opening.reset();
        if (!room) return restAndServe();
        transport = room;
        accepting = channel::SecureChannel::accept(room, identity);
        std::weak_ptr<Task> weak = shared_from_this();
        accepting->onDone([weak, gate = gate, room](channel::OpenResult result) {
            auto channel = result ? *result : nullptr;
            const bool posted = gate->post([weak, room, channel] {
                auto task = weak.lock();
                if (!task || task->cancelled) return room->cancel();
                task->accepted(room, channel);
            });
            if (!posted) room->cancel();
        });
    }

    void accepted(const std::shared_ptr<DesktopRelayTransport>& room, const std::shared_ptr<channel::SecureChannel>& channel) {
        accepting.reset();
        if (!channel) {
            room->cancel();
            return restAndServe();
        }
        const bool fits = admission.pairedKey ? channel->peerPublicKey() == *admission.pairedKey : channel->invitePairing();
        if (!fits) {
            // Nothing said and nothing logged: the room reopens for the device it is meant for.
            channel->transport()->cancel();
            return restAndServe();
        }
        if (env.log) env.log("authenticated desktop relay with " + server::shownPeerName(channel->peerName()));
        if (admit) admit(channel);
        else channel->transport()->cancel();
        watchSession(room);
    }

    // The admitted session owns the room's connection; the room opens again once it closed.
    void watchSession(std::shared_ptr<DesktopRelayTransport> room) {
        std::weak_ptr<Task> weak = shared_from_this();
        transport.reset();
        timer = env.executor->postAfter(sessionPoll, [weak, room] {
            auto self = weak.lock();
            if (!self || self->cancelled) return;
            if (room->isClosed()) return self->restAndServe();
            self->watchSession(room);
        });
    }
};

DesktopRelayListener::DesktopRelayListener(Environment env)
    : env_(std::move(env)), gate_(runtime::ExecutorGate::make(*env_.executor)) {}

DesktopRelayListener::~DesktopRelayListener() {
    gate_->close();
    for (auto& [capability, task] : tasks_) task->cancel();
}

void DesktopRelayListener::update(const std::map<Capability, RelayAdmission>& wanted,
                                  const channel::DeviceIdentity& identity, Admit admit) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        const auto found = wanted.find(it->first);
        if (found != wanted.end() && found->second == it->second->admission) {
            ++it;
            continue;
        }
        it->second->cancel();
        it = tasks_.erase(it);
    }
    for (const auto& [capability, admission] : wanted) {
        if (tasks_.count(capability)) continue;
        auto task = std::make_shared<Task>(env_, gate_, capability, admission, identity, admit);
        tasks_[capability] = task;
        task->serve();
    }
}

}  // namespace qm::host::desktop
