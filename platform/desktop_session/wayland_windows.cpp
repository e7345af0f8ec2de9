#include "platform/desktop_session/wayland_windows.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/applications/desktop_entries.h"
#include "platform/desktop_session/window_list.h"
#include "platform/wayland/connection.h"
#include "plasma-window-management-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace qm::platform_desktop_session {

namespace wayland_windows_detail {

// One window's Wayland object; what its events tell is the list's (`told`), by its number.
struct Tracked {
    WaylandWindows::Impl* owner = nullptr;
    zwlr_foreign_toplevel_handle_v1* handle = nullptr;
    org_kde_plasma_window* plasma = nullptr;
    std::uint32_t number = 0;
};

static_assert(ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED == 1 && ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED == 2);
static_assert(ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE == 1 && ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_MINIMIZED == 2);

}  // namespace wayland_windows_detail

using wayland_windows_detail::Tracked;

struct WaylandWindows::Impl {
    std::shared_ptr<platform_wayland::Connection> connection;
    zwlr_foreign_toplevel_manager_v1* toplevels = nullptr;
    org_kde_plasma_window_management* plasma = nullptr;
    std::vector<std::unique_ptr<Tracked>> tracked;
    WindowList told;
    std::map<int, std::function<void()>> watchers;
    int nextWatch = 1;
    // For other threads.
    mutable std::mutex mutex;
    std::vector<WaylandWindow> published;

    void publish() {
        // KWin tells the stacking order; wlroots only the focus.
        auto list = told.frontToBack(plasma != nullptr);
        {
            std::lock_guard lock(mutex);
            if (list == published) return;
            published = std::move(list);
        }
        auto current = watchers;
        for (auto& [number, changed] : current) changed();
    }

    void remove(Tracked* gone) {
        told.remove(gone->number);
        std::erase_if(tracked, [gone](const auto& t) { return t.get() == gone; });
        publish();
    }

    void destroy() {
        for (auto& t : tracked) {
            if (t->handle) zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
            if (t->plasma) org_kde_plasma_window_destroy(t->plasma);
        }
        tracked.clear();
        if (toplevels) {
            // The manager goes once the compositor has finished with it, its events then
            // reaching nobody.
            wl_proxy_set_user_data(reinterpret_cast<wl_proxy*>(toplevels), nullptr);
            zwlr_foreign_toplevel_manager_v1_stop(toplevels);
        }
        toplevels = nullptr;
        if (plasma) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(plasma));
        plasma = nullptr;
    }

    // wlroots' foreign toplevels.
    static void toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
        static const zwlr_foreign_toplevel_handle_v1_listener listener = {
            &Impl::title,       &Impl::appId,       &Impl::outputEnter, &Impl::outputLeave,
            &Impl::state,       &Impl::done,        &Impl::closed,      &Impl::parent};
        if (!data) {
            zwlr_foreign_toplevel_handle_v1_destroy(handle);
            return;
        }
        auto& impl = *static_cast<Impl*>(data);
        auto t = std::make_unique<Tracked>();
        t->owner = &impl;
        t->handle = handle;
        t->number = impl.told.add();
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, t.get());
        impl.tracked.push_back(std::move(t));
    }
    static void finished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
        zwlr_foreign_toplevel_manager_v1_destroy(manager);
        if (auto* impl = static_cast<Impl*>(data); impl && impl->toplevels == manager) impl->toplevels = nullptr;
    }
    static void title(void* data, zwlr_foreign_toplevel_handle_v1*, const char* text) {
        auto& t = *static_cast<Tracked*>(data);
        t.owner->told.title(t.number, text);
    }
    static void appId(void* data, zwlr_foreign_toplevel_handle_v1*, const char* text) {
        auto& t = *static_cast<Tracked*>(data);
        t.owner->told.appId(t.number, text);
    }
    static void outputEnter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void outputLeave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        auto& t = *static_cast<Tracked*>(data);
        t.owner->told.toplevelState(t.number, states ? states->data : nullptr, states ? states->size : 0);
    }
    static void done(void* data, zwlr_foreign_toplevel_handle_v1*) {
        auto& t = *static_cast<Tracked*>(data);
        t.owner->told.shown(t.number);
        t.owner->publish();
    }
    static void closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
        auto& t = *static_cast<Tracked*>(data);
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
        t.handle = nullptr;
        t.owner->remove(&t);
    }
    static void parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

    // KWin's Plasma window management.
    static void showDesktop(void*, org_kde_plasma_window_management*, uint32_t) {}
    static void legacyWindow(void* data, org_kde_plasma_window_management* manager, uint32_t id) {
        // Windows come with their uuid from version 13 on; this is for older KWins.
        if (org_kde_plasma_window_management_get_version(manager) >= 13) return;
        static_cast<Impl*>(data)->track(org_kde_plasma_window_management_get_window(manager, id), {});
    }
    static void stackingOrder(void*, org_kde_plasma_window_management*, wl_array*) {}
    static void stackingUuids(void* data, org_kde_plasma_window_management*, const char* uuids) {
        auto& impl = *static_cast<Impl*>(data);
        impl.told.stacking(uuids);
        impl.publish();
    }
    static void windowWithUuid(void* data, org_kde_plasma_window_management* manager, uint32_t, const char* uuid) {
        if (!uuid) return;
        static_cast<Impl*>(data)->track(org_kde_plasma_window_management_get_window_by_uuid(manager, uuid), uuid);
    }
    void track(org_kde_plasma_window* window, std::string uuid) {
        static const org_kde_plasma_window_listener listener = {
            &Impl::plasmaTitle,   &Impl::plasmaAppId,    &Impl::plasmaState,  &Impl::plasmaDesktop,
            &Impl::plasmaIconName, &Impl::plasmaUnmapped, &Impl::plasmaInitial, &Impl::plasmaParent,
            &Impl::plasmaGeometry, &Impl::plasmaIcon,     &Impl::plasmaPid,    &Impl::plasmaEntered,
            &Impl::plasmaLeft,     &Impl::plasmaMenu,     &Impl::plasmaActivityIn, &Impl::plasmaActivityOut,
            &Impl::plasmaResource};
        auto t = std::make_unique<Tracked>();
        t->owner = this;
        t->plasma = window;
        t->number = told.add(std::move(uuid));
        org_kde_plasma_window_add_listener(window, &listener, t.get());
        tracked.push_back(std::move(t));
    }
    static Tracked& of(void* data) { return *static_cast<Tracked*>(data); }
    static void changedIfShown(Tracked& t) {
        if (t.owner->told.listed(t.number)) t.owner->publish();
    }
    static void plasmaTitle(void* data, org_kde_plasma_window*, const char* text) {
        of(data).owner->told.title(of(data).number, text);
        changedIfShown(of(data));
    }
    static void plasmaAppId(void* data, org_kde_plasma_window*, const char* text) {
        of(data).owner->told.appId(of(data).number, text);
        changedIfShown(of(data));
    }
    static void plasmaState(void* data, org_kde_plasma_window*, uint32_t flags) {
        of(data).owner->told.plasmaState(of(data).number, flags);
        changedIfShown(of(data));
    }
    static void plasmaDesktop(void*, org_kde_plasma_window*, int32_t) {}
    static void plasmaIconName(void*, org_kde_plasma_window*, const char*) {}
    static void plasmaUnmapped(void* data, org_kde_plasma_window* window) {
        auto& t = of(data);
        org_kde_plasma_window_destroy(window);
        t.plasma = nullptr;
        t.owner->remove(&t);
    }
    static void plasmaInitial(void* data, org_kde_plasma_window*) {
        auto& t = of(data);
        t.owner->told.shown(t.number);
        t.owner->publish();
    }
    static void plasmaParent(void*, org_kde_plasma_window*, org_kde_plasma_window*) {}
    static void plasmaGeometry(void* data, org_kde_plasma_window*, int32_t x, int32_t y, uint32_t width, uint32_t height) {
        of(data).owner->told.frame(of(data).number, x, y, width, height);
        changedIfShown(of(data));
    }
    static void plasmaIcon(void*, org_kde_plasma_window*) {}
    static void plasmaPid(void* data, org_kde_plasma_window*, uint32_t pid) {
        of(data).owner->told.pid(of(data).number, pid);
        changedIfShown(of(data));
    }
    static void plasmaEntered(void*, org_kde_plasma_window*, const char*) {}
    static void plasmaLeft(void*, org_kde_plasma_window*, const char*) {}
    static void plasmaMenu(void*, org_kde_plasma_window*, const char*, const char*) {}
    static void plasmaActivityIn(void*, org_kde_plasma_window*, const char*) {}
    static void plasmaActivityOut(void*, org_kde_plasma_window*, const char*) {}
    static void plasmaResource(void*, org_kde_plasma_window*, const char*) {}
};

WaylandWindows::WaylandWindows(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WaylandWindows::~WaylandWindows() {
    auto impl = impl_;
    impl->connection->call([impl] { impl->destroy(); });
}

std::shared_ptr<WaylandWindows> WaylandWindows::make(std::shared_ptr<platform_wayland::Connection> connection,
                                                     std::string* problem) {
    if (!connection) return nullptr;
    auto impl = std::make_shared<Impl>();
    impl->connection = connection;
    const bool made = connection->call([&impl] {
        auto& i = *impl;
        i.plasma = static_cast<org_kde_plasma_window_management*>(
            i.connection->bind(&org_kde_plasma_window_management_interface, 16));
        if (i.plasma) {
            static const org_kde_plasma_window_management_listener listener = {
                &Impl::showDesktop, &Impl::legacyWindow, &Impl::stackingOrder, &Impl::stackingUuids,
                &Impl::windowWithUuid};
            org_kde_plasma_window_management_add_listener(i.plasma, &listener, &i);
        } else {
            i.toplevels = static_cast<zwlr_foreign_toplevel_manager_v1*>(
                i.connection->bind(&zwlr_foreign_toplevel_manager_v1_interface, 3));
            if (!i.toplevels) return false;
            static const zwlr_foreign_toplevel_manager_v1_listener listener = {&Impl::toplevel, &Impl::finished};
            zwlr_foreign_toplevel_manager_v1_add_listener(i.toplevels, &listener, &i);
        }
        // The windows there are now, and their facts.
        return i.connection->roundtrip() && i.connection->roundtrip();
    });
    if (!made) {
        if (problem) *problem = "the compositor tells no window list";
        impl->connection->call([&impl] { impl->destroy(); });
        return nullptr;
    }
    return std::shared_ptr<WaylandWindows>(new WaylandWindows(std::move(impl)));
}

std::vector<WaylandWindow> WaylandWindows::windows() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->published;
}

std::string WaylandWindows::source() const {
    return impl_->connection->call([impl = impl_] {
        return std::string(impl->plasma ? "KWin window management" : "wlroots foreign toplevels");
    });
}

bool WaylandWindows::sendToOutput(std::uint32_t window, std::uint32_t output) {
    return impl_->connection->call([impl = impl_, window, output] {
        wl_output* target = impl->connection->output(output);
        if (!target) return false;
        for (const auto& t : impl->tracked) {
            if (t->number != window || !t->plasma) continue;
            if (org_kde_plasma_window_get_version(t->plasma) < ORG_KDE_PLASMA_WINDOW_SEND_TO_OUTPUT_SINCE_VERSION) return false;
            org_kde_plasma_window_send_to_output(t->plasma, target);
            return true;
        }
        return false;
    });
}

bool WaylandWindows::close(std::uint32_t window) {
    return impl_->connection->call([impl = impl_, window] {
        for (const auto& t : impl->tracked) {
            if (t->number != window) continue;
            if (t->plasma) {
                org_kde_plasma_window_close(t->plasma);
                return true;
            }
            if (t->handle) {
                zwlr_foreign_toplevel_handle_v1_close(t->handle);
                return true;
            }
        }
        return false;
    });
}

bool WaylandWindows::minimize(std::uint32_t window) {
    return impl_->connection->call([impl = impl_, window] {
        for (const auto& t : impl->tracked) {
            if (t->number != window) continue;
            if (t->plasma) {
                org_kde_plasma_window_set_state(t->plasma, ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_MINIMIZED,
                                                ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_MINIMIZED);
                return true;
            }
            if (t->handle) {
                zwlr_foreign_toplevel_handle_v1_set_minimized(t->handle);
                return true;
            }
        }
        return false;
    });
}

int WaylandWindows::watch(std::function<void()> changed) {
    return impl_->connection->call([impl = impl_, changed = std::move(changed)]() mutable {
        const int number = impl->nextWatch++;
        impl->watchers.emplace(number, std::move(changed));
        return number;
    });
}

void WaylandWindows::forget(int watch) {
    impl_->connection->call([impl = impl_, watch] { impl->watchers.erase(watch); });
}

FrontApplication applicationOfWindow(const WaylandWindow& window,
                                     const std::vector<platform_applications::DesktopApp>& apps) {
    // The application id names the desktop file, sometimes only by its last part
    // ("org.kde.dolphin" for dolphin) or without a reverse-domain prefix.
    WindowFacts facts{window.appId, window.appId, window.title, window.pid};
    auto found = applicationOf(facts, apps);
    if (!found.id.empty() || window.appId.empty()) return found;
    if (const auto dot = window.appId.rfind('.'); dot != std::string::npos) {
        facts.instance = facts.className = window.appId.substr(dot + 1);
        auto shorter = applicationOf(facts, apps);
        if (!shorter.id.empty()) return shorter;
    }
    return {{}, window.appId};
}

namespace {

class WaylandDesktopSession final : public DesktopSession {
public:
    WaylandDesktopSession(std::shared_ptr<WaylandWindows> windows, std::function<bool()> wake)
        : windows_(std::move(windows)), wake_(std::move(wake)) {}

    ~WaylandDesktopSession() override {
        if (watch_) windows_->forget(*watch_);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    std::optional<FrontApplication> frontApplication() override { return front(windows_->windows()); }

    void watchFrontApplication(FrontHandler onChange) override {
        {
            std::lock_guard lock(mutex_);
            handler_ = std::move(onChange);
            if (thread_.joinable()) return;
            last_ = frontApplication();
        }
        thread_ = std::thread([this] { run(); });
        watch_ = windows_->watch([this] {
            {
                std::lock_guard lock(mutex_);
                dirty_ = true;
            }
            changed_.notify_all();
        });
    }

    bool declareUserActivity() override { return wake_ && wake_(); }

private:
    static std::optional<FrontApplication> front(const std::vector<WaylandWindow>& list) {
        const auto active = std::find_if(list.begin(), list.end(), [](const auto& w) { return w.active; });
        if (active == list.end()) return std::nullopt;
        return applicationOfWindow(*active,
                                   platform_applications::scanApplications(platform_applications::applicationFolders()));
    }

    void run() {
        ::pthread_setname_np(::pthread_self(), "quillmere.front");
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || dirty_; });
            if (stopping_) return;
            dirty_ = false;
            lock.unlock();
            auto now = front(windows_->windows());
            lock.lock();
            if (!now || now == last_) continue;
            last_ = now;
            auto handler = handler_;
            lock.unlock();
            if (handler) handler(*now);
            lock.lock();
        }
    }

    std::shared_ptr<WaylandWindows> windows_;
    std::function<bool()> wake_;
    std::optional<int> watch_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool dirty_ = false;
    std::optional<FrontApplication> last_;
    FrontHandler handler_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<DesktopSession> openWaylandDesktopSession(std::shared_ptr<WaylandWindows> windows,
                                                          std::function<bool()> wake) {
    if (!windows) return nullptr;
    return std::make_unique<WaylandDesktopSession>(std::move(windows), std::move(wake));
}

}  // namespace qm::platform_desktop_session
