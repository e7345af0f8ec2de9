// Observers are called with their lock held, so that removing one waits for its call to end and
// nothing is called once removed.
#include "platform/desktop_backend/desktop_backend.h"

namespace qm::platform_desktop {

std::uint64_t DesktopBackend::addPermissionObserver(std::function<void()> observer) {
    std::lock_guard lock(observersMutex_);
    const auto id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void DesktopBackend::removePermissionObserver(std::uint64_t id) {
    std::lock_guard lock(observersMutex_);
    observers_.erase(id);
}

void DesktopBackend::permissionsChanged() const {
    std::lock_guard lock(observersMutex_);
    for (const auto& [id, observer] : observers_)
        if (observer) observer();
}

}  // namespace qm::platform_desktop
