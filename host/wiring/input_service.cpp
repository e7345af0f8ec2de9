// Remote input: the phones' and the viewing computers' pointer, scroll, key, text and action
// messages become synthetic input on this computer through one injector of the window system and
// event poster for the host, each screen viewer's own input mapper and the key repeat all sessions
// share: one road, each sender under its own policy. For phones the server's dispatcher has
// already checked the control permission, for computers desktop sharing their control; the input
// path checks the policy and the video state.
#include "host/wiring/host_services.h"
#include "host/wiring/action_runner.h"

#include "host/services/applications/app_catalog.h"
#include "host/services/input/event_poster.h"
#include "host/services/input/input_path.h"
#include "host/server/sessions/host_server.h"
#include "host/server/sessions/peer_name.h"
#include "kit/channel/secure_channel.h"
#include "kit/channel/trusted_peer.h"
#include "kit/wire/input_messages.h"
#include "kit/wire/permissions.h"
#include "kit/wire/wire_message.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/display/displays.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace qm::host::services {

namespace {

InputPath::ChannelKey keyOf(const channel::SecureChannel* channel) {
    return reinterpret_cast<InputPath::ChannelKey>(channel);
}

std::string shownName(const Channel& channel) { return server::shownPeerName(channel->peerName()); }

// Members end in reverse order: the path lets go of what devices hold, then the poster of its
// own keys, then the injector gives the display its settings back.
struct InputService {
    std::shared_ptr<platform_desktop::DesktopBackend> desktop;
    std::unique_ptr<platform_input::InputInjector> injector;
    std::unique_ptr<AppCatalog> catalog;
    std::unique_ptr<ActionWorker> actions;
    std::unique_ptr<EventPoster> poster;
    std::unique_ptr<InputPath> path;
    // The phone whose input the path is posting now (main executor), for the answer to an
    // action it asked for that this desktop does not do.
    ActionWorker::Asker asking;

    // The main display's bounds, for a screen viewer when no video service reports its capture.
    std::optional<input::Rect> wholeDisplay() const {
        auto displays = desktop->openDisplays();
        if (!displays) return std::nullopt;
        const auto main = displays->mainDisplay();
        for (const auto& monitor : displays->monitors()) {
            if (main && monitor.id != *main) continue;
            if (monitor.bounds.empty()) return std::nullopt;
            return input::Rect{double(monitor.bounds.x), double(monitor.bounds.y), double(monitor.bounds.width),
                               double(monitor.bounds.height)};
        }
        return std::nullopt;
    }
};

// Whether the desktop takes input at all decides what devices are told of their control: where
// it offers none (a portal without a keyboard or pointer), they hear they have none here. The
// desktop learns it after the start, so the sessions under way are told again when it changes.
// Where the host keeps the person's grant (GNOME), control not allowed, or withdrawn, or held by
// the person's stop at the desktop, is told the same way.
void watchControlOffer(HostServices& services, const std::shared_ptr<platform_desktop::DesktopBackend>& desktop) {
    const auto unavailable = [desktop]() -> std::optional<std::string> {
        using State = platform_desktop::Permission::State;
        const auto input = desktop->inputPermission();
        if (input.state == State::unavailable) return input.detail;
        if (desktop->consent() != platform_desktop::Consent::hostGrant || input.state == State::granted)
            return std::nullopt;
        return input.detail.empty() ? "the person has not allowed it in Quillmere Host" : input.detail;
    };
    services.hookSet().controlUnavailable = unavailable;
    struct Watch {
        std::shared_ptr<platform_desktop::DesktopBackend> desktop;
        std::uint64_t observer = 0;
        std::optional<std::string> shown;  // on the executor
        ~Watch() { desktop->removePermissionObserver(observer); }
    };
    auto watch = std::make_shared<Watch>();
    watch->desktop = desktop;
    watch->shown = unavailable();
    auto* executor = services.environment().executor;
    std::weak_ptr<Watch> weak = watch;
    watch->observer = desktop->addPermissionObserver([&services, executor, weak, unavailable] {
        executor->post([&services, weak, unavailable] {
            const auto watching = weak.lock();
            if (!watching) return;
            auto now = unavailable();
            if (now == watching->shown) return;
            watching->shown = std::move(now);
            if (services.attached()) services.server().showPermissionsAgain();
        });
    });
    services.keep(std::move(watch));
}

}  // namespace

void installInput(HostServices& services) {
    auto service = std::make_shared<InputService>();
    service->desktop = services.environment().desktop;
    std::string problem;
    service->injector = service->desktop->openInjector(&problem);
    auto& hooks = services.hookSet();
    if (!service->injector) {
        services.log("remote input is off: " + problem);
        hooks.controlUnavailable = [problem]() -> std::optional<std::string> { return problem; };
        return;
    }
    watchControlOffer(services, service->desktop);
    const auto log = [&services](std::string_view line) { services.log(line); };
    service->catalog = std::make_unique<AppCatalog>(systemAppSources(nullptr));
    service->poster = std::make_unique<EventPoster>(*service->injector, log);
    service->poster->setApplicationOpener(catalogOpener(*service->catalog, log));
    // A phone's action not done is answered to that phone, once a session for each action, among
    // its prompts; the reason comes from the worker's thread to the main executor to be sent.
    auto* executor = services.environment().executor;
    const auto notDone = [&services, executor, alive = std::weak_ptr(service)](
                             const ActionWorker::Asker& asker, wire::MacAction action, const std::string& why) {
        if (asker.expired()) return;
        executor->post([&services, alive, asker, prompt = notDonePrompt(action, why)] {
            if (!alive.lock() || !services.attached()) return;
            if (auto channel = asker.lock()) services.server().addSessionPrompt(channel, prompt);
        });
    };
    service->actions = std::make_unique<ActionWorker>(service->desktop->openActions(), log, notDone);
    service->poster->setActionRunner(service->actions->runner([raw = service.get()] { return raw->asking; }));
    service->poster->setTerminalFocus([&hooks] {
        if (!hooks.currentTextFocus) return false;
        const auto focus = hooks.currentTextFocus();
        return focus && focus->terminal;
    });
    auto& screen = services.screenInput();
    service->path = std::make_unique<InputPath>(*service->poster, *services.environment().executor, log);
    auto& kept = services.keep(std::move(service));
    InputPath& path = *kept.path;

    const auto take = [&services, &screen, &kept](const wire::WireMessage& message, const Channel& channel,
                                                  bool mayControl) {
        if (!services.attached()) return;
        InputPath::Gate gate;
        gate.mayControl = mayControl;
        gate.streaming = !screen.streaming || screen.streaming(channel);
        gate.activeChannels = services.server().activeChannels().size();
        kept.asking = channel;
        kept.path->handle(keyOf(channel.get()), message, gate);
        kept.asking.reset();
    };
    // The input kinds come through the dispatcher's gate of the control permission.
    for (const auto kind : wire::msg::inputKinds) {
        services.handle(kind, [take](const wire::WireMessage& message, const Channel& channel) {
            take(message, channel, true);
        });
    }
    // Kinds the dispatcher lets through that no service takes (pong, desktopReleaseInput) pass
    // the input path too, some through other gates: the mapper makes no event of them, the path
    // only counts them.
    services.handleRest([&services, take](const wire::WireMessage& message, const Channel& channel) {
        take(message, channel, services.server().permissionFlags(channel->peerFingerprint()).control());
    });

    screen.start = [&path](const Channel& channel, input::Rect area) {
        path.setChannel(keyOf(channel.get()), area, input::InputSender::phone, shownName(channel));
    };
    screen.reset = [&path](const Channel& channel) {
        path.endChannel(keyOf(channel.get()));
        path.clearRepeat();
    };
    screen.releaseHeld = [&path] {
        path.releaseHeld(input::InputSender::phone);
        path.clearRepeat();
    };
    screen.counters = [&kept] {
        return ScreenInput::Counters{kept.path->inputCount(), kept.poster->repeatsPosted(), kept.path->refusedCount()};
    };

    // The viewing computers' desktop sessions: the same road, the same poster, their own policy.
    auto& computers = screen.computers;
    computers.start = [&path](const Channel& channel, input::Rect area, const std::string& who) {
        path.setChannel(keyOf(channel.get()), area, input::InputSender::viewingComputer, who);
    };
    computers.end = [&path](const Channel& channel) { path.endChannel(keyOf(channel.get())); };
    computers.release = [&path](const Channel& channel) { path.releaseHeld(keyOf(channel.get())); };
    computers.take = [&path](const Channel& channel, const wire::WireMessage& message, bool mayControl, bool streaming) {
        InputPath::Gate gate;
        gate.mayControl = mayControl;
        gate.streaming = streaming;
        path.handle(keyOf(channel.get()), message, gate);
    };
    // Where the person keeps the grant of remote control (GNOME), a computer needs it as a phone does.
    computers.takesInput = [&hooks] { return !hooks.controlUnavailable || !hooks.controlUnavailable(); };

    hooks.inputScreen = [&path](const Channel& channel) { return path.screenOf(keyOf(channel.get())); };
    HostServices::chain(hooks.repeatTick, [&path] { path.tick(); });
    // Without a video service nothing reports a viewer's capture: a device that may see the
    // screen controls the whole main display from its session start.
    HostServices::chain(hooks.sessionStarted, [&services, &kept, &screen](const Channel& channel) {
        if (screen.streaming || !services.attached()) return;
        if (!services.server().permissionFlags(channel->peerFingerprint()).screen()) return;
        if (auto area = kept.wholeDisplay())
            kept.path->setChannel(keyOf(channel.get()), *area, input::InputSender::phone, shownName(channel));
    });
    HostServices::chain(hooks.sessionEnded, [&path](const Channel& channel, bool) {
        path.endChannel(keyOf(channel.get()));
        path.clearRepeat();
    });
    // A device that loses control lets go of what it holds on every one of its sessions.
    HostServices::chain(hooks.permissionsWithdrawn,
                        [&services, &path](const channel::TrustedPeer& peer, const wire::DevicePermissions& before,
                                           const wire::DevicePermissions& now) {
                            if (!before.control() || now.control() || !services.attached()) return;
                            bool held = false;
                            for (const auto& channel : services.server().activeChannels()) {
                                if (!std::ranges::equal(channel->peerPublicKey(), peer.publicKey)) continue;
                                path.releaseHeld(keyOf(channel.get()));
                                held = true;
                            }
                            if (held) path.clearRepeat();
                        });
}

}  // namespace qm::host::services
