// Controlling this computer for devices beyond input: the screen lock (state broadcasts and
// unlocking), restarts through quillmered, the application list and launches, the front
// application's menus and the dialogs on screen. Devices hear of lock and dialog changes while any
// session runs; both watches stop with the last session. The accessibility tree is read on a
// thread of its own; what it finds comes back to the main executor.
#include "host/wiring/host_services.h"

#include "host/services/accessibility/accessibility_thread.h"
#include "host/services/accessibility/menu_reader.h"
#include "host/services/accessibility/prompt_watcher.h"
#include "host/services/accessibility/text_focus_watcher.h"
#include "host/services/applications/app_catalog.h"
#include "host/services/control_requests/control_requests.h"
#include "host/services/lock/mac_lock.h"
#include "host/sharing/privacy/screen_cover.h"
#include "host/server/sessions/host_server.h"
#include "kit/channel/secure_channel.h"
#include "kit/channel/trusted_peer.h"
#include "kit/coding/wipe.h"
#include "kit/wire/console_messages.h"
#include "kit/wire/screen_messages.h"
#include "kit/wire/state_messages.h"
#include "platform/applications/desktop_entries.h"
#include "platform/applications/running_apps.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/display/displays.h"
#include "platform/files/service_paths.h"
#include "platform/lock_state/screen_lock_reader.h"

#include <unistd.h>

#include <algorithm>

namespace qm::host::services {
namespace {

constexpr std::string_view noAppReason = "no app";

// What lives on the accessibility thread and is touched only there.
struct AccessibilityState {
    std::unique_ptr<platform_accessibility::Tree> tree;
    std::unique_ptr<platform_input::InputInjector> keys;
    std::unique_ptr<MenuReader> menus;
    std::unique_ptr<PromptWatcher> prompts;
    std::unique_ptr<TextFocusWatcher> textFocus;
    // Everything that reads the tree goes before it.
    void close() {
        textFocus.reset();
        prompts.reset();
        menus.reset();
        keys.reset();
        tree.reset();
    }
};

struct ControlService {
    ~ControlService() { *alive = false; }
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::unique_ptr<platform_display::DisplaySystem> displays;
    std::unique_ptr<AppCatalog> catalog;
    std::unique_ptr<platform_input::InputInjector> lockKeys;
    std::unique_ptr<platform_lock::ScreenLockReader> lockReader;
    std::unique_ptr<MacLock> lock;
    std::unique_ptr<ControlRequests> requests;
    // While the lock is first read for a session start, which sends the state itself.
    bool quietLock = false;
    // Whether sessions run, so that the dialogs and the text focus are followed.
    bool watching = false;
    // The text focus as the watcher last reported it (main executor).
    server::FocusedElement textFocus;
    std::shared_ptr<AccessibilityState> accessibility = std::make_shared<AccessibilityState>();
    // Last: joined first, while everything its jobs post back to still exists.
    std::unique_ptr<AccessibilityThread> thread;

    // Runs `work` on the main executor if the service still exists.
    void onMain(runtime::Executor& main, std::function<void()> work) const {
        main.post([alive = std::weak_ptr(alive), work = std::move(work)] {
            if (auto live = alive.lock(); live && *live) work();
        });
    }
};

ControlDevice deviceOf(HostServices& services, const Channel& channel) {
    const auto& server = services.server();
    ControlDevice device;
    const auto& key = channel->peerPublicKey();
    for (const auto& peer : server.pairing().peers) {
        if (!std::equal(peer.publicKey.begin(), peer.publicKey.end(), key.begin(), key.end())) continue;
        device.name = peer.name;
        device.permanentPeer = !peer.accessExpires;
        break;
    }
    for (const auto& connected : server.connected()) {
        if (device.name.empty() && connected.id == channel.get()) device.name = connected.name;
    }
    return device;
}

// Whether the channel is still connected and its device still holds control.
std::function<bool()> holdsControl(HostServices& services, const Channel& channel) {
    return [&services, weak = std::weak_ptr(channel)] {
        auto channel = weak.lock();
        return channel && services.server().isConnected(*channel) &&
               services.server().permissionFlags(channel->peerFingerprint()).control();
    };
}

template <class Message>
std::function<void(const Message&)> sendTo(const Channel& channel) {
    return [weak = std::weak_ptr(channel)](const Message& message) {
        if (auto channel = weak.lock()) channel->send(message);
    };
}

// The process of a running application with catalog id `id`, from the windows on the screen.
// The catalog's entries are a scan of a few seconds ago, made off the main executor.
std::optional<std::int64_t> runningProcess(platform_display::DisplaySystem* displays, AppCatalog* catalog,
                                           std::string_view id) {
    if (!displays || !catalog || !platform_applications::plausibleID(id)) return std::nullopt;
    const auto apps = catalog->entries();
    const auto app = std::find_if(apps->begin(), apps->end(), [&](const auto& a) { return a.id == id; });
    if (app == apps->end()) return std::nullopt;
    for (const auto& window : displays->windows()) {
        if (window.pid > 0 && !platform_applications::runningIDs({*app}, {window.pid}).empty()) return window.pid;
    }
    return std::nullopt;
}

// The application in front: the process of the topmost ordinary window on screen.
std::optional<std::int64_t> frontProcess(platform_display::DisplaySystem* displays) {
    if (!displays) return std::nullopt;
    for (const auto& window : displays->windows()) {
        if (window.onScreen && window.layer == 0 && window.pid > 0) return window.pid;
    }
    return std::nullopt;
}

// The catalog id of the application process `pid` runs; empty when it has none.
std::string catalogID(AppCatalog* catalog, std::int64_t pid) {
    if (!catalog) return {};
    for (const auto& app : *catalog->entries()) {
        if (!platform_applications::runningIDs({app}, {pid}).empty()) return app.id;
    }
    return {};
}

void installAccessibility(HostServices& services, ControlService& control) {
    auto& main = *services.environment().executor;
    auto desktop = services.environment().desktop;
    auto state = control.accessibility;
    control.thread = std::make_unique<AccessibilityThread>(
        [&services, &control, &main, state, desktop] {
            std::string problem;
            state->tree = platform_accessibility::openAtspiTree(&problem);
            if (!state->tree)
                control.onMain(main, [&services, problem] {
                    services.log("menus and dialogs: no accessibility tree (" + problem + ")");
                });
            state->keys = desktop->openInjector(nullptr);
            state->menus = std::make_unique<MenuReader>(state->tree.get(), runtime::continuousNow);
            auto* keys = state->keys.get();
            state->prompts = std::make_unique<PromptWatcher>(
                state->tree.get(), ::getpid(), [keys](const std::string& text) {
                    if (!keys) return false;
                    auto keysyms = typedKeysyms(text);
                    for (const auto keysym : keysyms) keys->typeKeysym(keysym);
                    keys->flush();
                    std::fill(keysyms.begin(), keysyms.end(), 0);
                    return true;
                });
            state->prompts->onChange = [&services, &control, &main](const std::vector<wire::MacPrompt>& prompts) {
                control.onMain(main, [&services, prompts] {
                    if (services.attached()) services.server().broadcastPrompts(prompts);
                });
            };
        },
        [state] { state->close(); });
    // Once the tree is open: the bus's notices are handled as they come while the thread has
    // nothing else to do, and the text focus is followed through them.
    auto* thread = control.thread.get();
    const bool screenPositions = services.desktop().knowsScreenPositions();
    thread->post([&services, &control, &main, thread, state, screenPositions] {
        if (auto* tree = state->tree.get()) {
            thread->waitWith([tree](std::optional<std::chrono::milliseconds> limit) { tree->waitForNotices(limit); },
                             tree->waker());
        }
        // Applications on a Wayland desktop know their windows' places only relative to the
        // window: the watcher tells no frame there.
        state->textFocus = std::make_unique<TextFocusWatcher>(
            state->tree.get(),
            [thread](std::chrono::milliseconds delay, std::function<void()> job) {
                thread->postAfter(delay, std::move(job));
            },
            screenPositions);
        state->textFocus->onChange = [&services, &control, &main](const TextFocusWatcher::Focus& seen) {
            server::FocusedElement focus{seen.editable, std::nullopt, seen.terminal};
            if (seen.frame) focus.frame = input::Rect{double(seen.frame->x), double(seen.frame->y),
                                                      double(seen.frame->width), double(seen.frame->height)};
            control.onMain(main, [&services, &control, focus] {
                if (!control.watching) return;
                control.textFocus = focus;
                if (services.attached()) services.server().broadcastTextFocus(focus);
            });
        };
    });

    auto& hooks = services.hookSet();
    HostServices::chain(hooks.sessionStarted, [&control](const Channel&) {
        if (control.watching) return;
        control.watching = true;
        control.thread->startTicking(std::chrono::seconds(1), [state = control.accessibility] { state->prompts->scan(); });
        control.thread->post([state = control.accessibility] { state->textFocus->start(); });
    });
    HostServices::chain(hooks.lastSessionEnded, [&control] {
        control.watching = false;
        control.textFocus = {};
        control.thread->stopTicking([state = control.accessibility] {
            state->prompts->forget();
            state->textFocus->stop();
        });
    });
    hooks.currentTextFocus = [&control]() -> std::optional<server::FocusedElement> { return control.textFocus; };
    // A device that loses control may answer no dialog: its sessions are told there are none.
    HostServices::chain(hooks.permissionsWithdrawn,
                        [&services](const channel::TrustedPeer& peer, const wire::DevicePermissions& before,
                                    const wire::DevicePermissions& now) {
                            if (!before.control() || now.control() || !services.attached()) return;
                            for (const auto& channel : std::vector(services.server().activeChannels())) {
                                if (std::ranges::equal(channel->peerPublicKey(), peer.publicKey))
                                    channel->send(wire::msg::Prompts{{}});
                            }
                        });
    // The dialogs go to a session with the host's own prompts to it (HostServer::sendPrompts).
    const auto sendPrompts = [&services](const std::weak_ptr<channel::SecureChannel>& weak,
                                         const std::vector<wire::MacPrompt>& prompts) {
        if (auto channel = weak.lock(); channel && services.attached()) services.server().sendPrompts(channel, prompts);
    };
    hooks.sendCurrentPrompts = [&control, &main, sendPrompts](const Channel& channel) {
        control.thread->post([&control, &main, sendPrompts, state = control.accessibility, weak = std::weak_ptr(channel)] {
            state->prompts->scan();
            if (state->prompts->last().empty()) return;
            control.onMain(main, [sendPrompts, weak, prompts = state->prompts->last()] { sendPrompts(weak, prompts); });
        });
    };

    // An answer to one of the host's own prompts stays here; the rest are the dialogs'.
    services.handle("answerPrompt", [&services, &control, &main, sendPrompts](const wire::WireMessage& message,
                                                                              const Channel& channel) {
        const auto* request = message.as<wire::msg::AnswerPrompt>();
        if (services.attached() && services.server().answerSessionPrompt(channel, request->id)) return;
        control.thread->post([&control, &main, sendPrompts, state = control.accessibility,
                              weak = std::weak_ptr(channel), id = request->id, button = request->button,
                              fields = request->fields]() mutable {
            const bool answered = state->prompts->answer(id, button, fields);
            coding::wipeSecret(fields);
            if (answered) return;
            state->prompts->scan();
            control.onMain(main, [sendPrompts, weak, prompts = state->prompts->last()] { sendPrompts(weak, prompts); });
        });
    });
    services.handle("listMenu", [&control, &main](const wire::WireMessage&, const Channel& channel) {
        const auto pid = frontProcess(control.displays.get());
        if (!pid) return;
        control.thread->post([&control, &main, state = control.accessibility, weak = std::weak_ptr(channel), pid = *pid,
                              bundleID = catalogID(control.catalog.get(), *pid)] {
            auto read = state->menus->menu(pid);
            control.onMain(main, [weak, bundleID, read = std::move(read)] {
                auto channel = weak.lock();
                if (!channel) return;
                if (const auto* failure = std::get_if<MenuFailure>(&read)) {
                    channel->send(wire::msg::MenuResult{false, std::string(menuFailureText(*failure))});
                } else if (const auto& items = std::get<0>(read); items.empty()) {
                    channel->send(wire::msg::MenuResult{false, std::string("no menu")});
                } else {
                    channel->send(wire::msg::Menu{bundleID, items});
                }
            });
        });
    });
    services.handle("performMenu", [&control, &main](const wire::WireMessage& message, const Channel& channel) {
        const auto* request = message.as<wire::msg::PerformMenu>();
        const auto pid = runningProcess(control.displays.get(), control.catalog.get(), request->bundleID);
        if (!pid) {
            channel->send(wire::msg::MenuResult{false, std::string(noAppReason)});
            return;
        }
        control.thread->post([&control, &main, state = control.accessibility, weak = std::weak_ptr(channel), pid = *pid,
                              path = request->path, indexPath = request->indexPath] {
            const auto failure = state->menus->perform(pid, path, indexPath);
            control.onMain(main, [weak, failure] {
                if (auto channel = weak.lock())
                    channel->send(failure ? wire::msg::MenuResult{false, std::string(menuFailureText(*failure))}
                                          : wire::msg::MenuResult{true, std::nullopt});
            });
        });
    });
}

// The cover over this computer's screens. It is made unmapped, the captures are told to leave it
// out, and only then is it mapped black, so viewers never see it; when the captures cannot leave
// it out it comes down again. A request that finds it up already changes nothing, and a late
// answer for a cover taken down (or replaced) meanwhile is dropped.
void coverScreen(HostServices& services, bool on) {
    const auto cover = services.captureFilters().cover;
    if (!cover) return;
    using Result = std::optional<std::set<std::uint32_t>>;
    const auto update = [&services](std::function<void(Result)> done) {
        if (const auto& filters = services.captureFilters().update) filters(true, std::move(done));
        else done(std::set<std::uint32_t>{});  // no video: nothing captures the screen
    };
    if (!on) {
        cover->hide();
        update([](Result) {});
        return;
    }
    const auto numbers = cover->show();
    if (!numbers) return;
    update([&services, update, weak = std::weak_ptr(cover), numbers = *numbers](Result result) {
        auto cover = weak.lock();
        if (!cover || cover->windowNumbers() != numbers) return;
        if (!result) {
            cover->hide();
            services.log("screen cover: taken down again, the captures cannot leave it out");
            update([](Result) {});
            return;
        }
        cover->refresh(numbers);
        services.log("screen cover: up");
    });
}

void installLock(HostServices& services, ControlService& control) {
    auto& desktop = services.desktop();
    std::string problem;
    control.lockKeys = desktop.openInjector(&problem);
    control.lockReader = desktop.openLockReader();
    if (!control.lockKeys) {
        services.log("screen lock: no keyboard to type on the lock screen (" + problem + ")");
        return;
    }
    auto* reader = control.lockReader.get();
    control.lock = std::make_unique<MacLock>(
        *services.environment().executor, *control.lockKeys,
        [reader] { return reader && reader->locked().value_or(false); },
        [&desktop] { desktop.wakeScreen(); });
    control.lock->onChange = [&services, &control](bool locked) {
        if (control.quietLock || !services.attached()) return;
        services.server().broadcastLockState(locked);
    };
    auto& hooks = services.hookSet();
    hooks.screenLocked = [&control]() -> std::optional<bool> {
        control.quietLock = true;
        control.lock->startMonitoring();
        control.quietLock = false;
        return control.lock->isLocked();
    };
    HostServices::chain(hooks.sessionStarted, [&control](const Channel&) { control.lock->startMonitoring(); });
    HostServices::chain(hooks.lastSessionEnded, [&control] { control.lock->stopMonitoring(); });
}

}  // namespace

void installControl(HostServices& services) {
    auto& control = services.keep(std::make_shared<ControlService>());
    const auto& env = services.environment();
    const auto log = [&services](std::string_view line) { services.log(line); };

    control.displays = services.desktop().openDisplays();
    if (!control.displays) services.log("applications: no display to read running applications from");
    prepareIconRendering();
    control.catalog = std::make_unique<AppCatalog>(systemAppSources(control.displays.get()));
    installLock(services, control);
    installAccessibility(services, control);
    control.requests = std::make_unique<ControlRequests>(
        *env.executor, *control.catalog,
        [&control, log](const std::string& id) { control.catalog->open(id, log); }, log,
        socketRestarter(env.controlSocket.empty() ? std::string(paths::control_socket) : env.controlSocket));

    services.handle("coverScreen", [&services](const wire::WireMessage& message, const Channel&) {
        if (const auto* m = message.as<wire::msg::CoverScreen>()) coverScreen(services, m->cover);
    });
    services.handle("listApps", [&control](const wire::WireMessage& message, const Channel& channel) {
        ControlReplies replies;
        replies.apps = [send = sendTo<wire::msg::Apps>(channel)](const std::vector<files::MacApp>& apps) {
            send(wire::msg::Apps{apps});
        };
        replies.appIcons = [send = sendTo<wire::msg::AppIcons>(channel)](const std::vector<files::AppIcon>& icons) {
            send(wire::msg::AppIcons{icons});
        };
        control.requests->listApps(message.as<wire::msg::ListApps>()->knownIcons, replies);
    });
    services.handle("launchApp", [&control](const wire::WireMessage& message, const Channel&) {
        control.requests->launchApp(message.as<wire::msg::LaunchApp>()->bundleID);
    });
    services.handle("restartMac", [&services, &control](const wire::WireMessage& message, const Channel& channel) {
        ControlReplies replies;
        replies.restartResult = [send = sendTo<wire::msg::RestartResult>(channel)](const RestartOutcome& outcome) {
            send(wire::msg::RestartResult{outcome.ok, outcome.needsPassword, outcome.reason});
        };
        control.requests->restartMac(deviceOf(services, channel), message.as<wire::msg::RestartMac>()->password,
                                     std::move(replies), holdsControl(services, channel));
    });
    services.handle("unlock", [&services, &control](const wire::WireMessage& message, const Channel& channel) {
        auto send = sendTo<wire::msg::UnlockResult>(channel);
        std::string password = message.as<wire::msg::Unlock>()->password;
        if (!control.lock) {
            coding::wipeSecret(password);
            if (holdsControl(services, channel)())
                send(wire::msg::UnlockResult{false, std::string(wire::msg::lock_text::needsAccessibility)});
            return;
        }
        ControlReplies replies;
        replies.unlockResult = [send](bool ok, const std::optional<std::string>& reason) {
            send(wire::msg::UnlockResult{ok, reason});
        };
        control.requests->unlock(*control.lock, deviceOf(services, channel), std::move(password), std::move(replies),
                                 holdsControl(services, channel), [&services] {
                                     if (services.refreshVideo()) services.refreshVideo()();
                                 });
    });
}

}  // namespace qm::host::services
