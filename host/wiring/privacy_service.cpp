// The host's windows kept out of captures: the application's one CapturePrivacy registry runs its
// filter applications on the main executor through the video's content filters, and the screen
// cover (a device with control puts it up) is made here, once a window system is there. When the
// last device leaves, the cover comes down.
#include "host/wiring/host_services.h"

#include "host/services/clipboard/qt_clipboard.h"
#include "host/sharing/privacy/capture_privacy.h"
#include "host/sharing/privacy/screen_cover.h"
#include "platform/desktop_backend/desktop_backend.h"

namespace qm::host::services {

namespace {

// Lets go of the registry, which outlives the services, when the services go.
struct RegistryLink {
    ~RegistryLink() {
        auto& registry = privacy::CapturePrivacy::shared();
        registry.setApplyFilters(nullptr);
        registry.setExecutor(nullptr);
        registry.setCountsHiddenWindows(true);
    }
};

}  // namespace

void installPrivacy(HostServices& services) {
    services.keep(std::make_shared<RegistryLink>());
    auto& registry = privacy::CapturePrivacy::shared();
    registry.setExecutor(services.environment().executor);
    // Where the captures cannot leave windows out they hold their pictures back while a private
    // window is on the screen, and only then.
    registry.setCountsHiddenWindows(services.desktop().leavesWindowsOut());
    registry.setApplyFilters([&services, &registry](std::function<void(std::optional<std::set<std::uint32_t>>)> done) {
        const auto& update = services.captureFilters().update;
        // Without the video nothing captures the screen: what is asked is what is confirmed.
        if (!update) done(registry.protectedWindowIDs());
        else update(false, std::move(done));
    });

    if (!clipboard::guiAvailable()) {
        services.log("screen cover: no window system here; devices cannot cover the screen");
        return;
    }
    if (!services.desktop().leavesWindowsOut()) {
        services.log("screen cover: this desktop's screen capture shows every window, a cover too; devices cannot "
                     "cover the screen");
        return;
    }
    auto cover = std::make_shared<privacy::ScreenCover>(registry.exclusion());
    services.keep(cover);
    services.captureFilters().cover = cover;
    HostServices::chain(services.hookSet().lastSessionEnded, [&services, weak = std::weak_ptr(cover)] {
        auto cover = weak.lock();
        if (!cover || cover->windowNumbers().empty()) return;
        cover->hide();
        if (const auto& update = services.captureFilters().update) update(true, [](auto) {});
    });
}

}  // namespace qm::host::services
