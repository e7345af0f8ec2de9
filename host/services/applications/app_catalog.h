// The applications a device's launcher lists: the computer's desktop entries with their icons
// drawn as 64 x 64 PNG images named by a short hash of their bytes, sorted by name, drawn again
// when the entries change and at least once a minute; "running" is read afresh on every call.
// The entries come from a DesktopEntryCache, scanned off the main executor. Also the only way a
// device starts an application: by a catalog id, never by a path or a command. Main executor
// only; the entry cache locks itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/wire/launcher_records.h"
#include "host/services/applications/desktop_entry_cache.h"
#include "kit/runtime/clocks.h"
#include "platform/applications/desktop_entries.h"

namespace qm::platform_display {
class DisplaySystem;
}

namespace qm::host {

// Where the catalog gets what it lists; each can be replaced in tests.
struct AppCatalogSources {
    std::function<std::vector<platform_applications::DesktopApp>()> scan;
    // PNG bytes of the entry's icon at edge x edge pixels, or nothing.
    std::function<std::optional<std::vector<std::uint8_t>>(const platform_applications::DesktopApp&, int edge)> icon;
    std::function<std::set<std::string>(const std::vector<platform_applications::DesktopApp>&)> running;
    // Nothing when it was started, else why not.
    std::function<std::optional<std::string>(const platform_applications::DesktopApp&)> launch;
    std::function<runtime::ContinuousTime()> now;
};

// This computer's: the XDG folders, icons from the icon theme (needs the application's
// QGuiApplication), running processes behind the windows of `displays` (none: nothing runs),
// GIO's launcher, continuous time.
AppCatalogSources systemAppSources(platform_display::DisplaySystem* displays);

// An entry's icon drawn at edge x edge as PNG: Icon= as a file path or a theme name; nothing
// without a QGuiApplication or when the icon is not found.
std::optional<std::vector<std::uint8_t>> renderIconPNG(const platform_applications::DesktopApp& app, int edge);
// Icons are drawn by Qt's GUI side: a process without an application object (the host driver)
// gets a GUI application on the offscreen platform, which needs no display. Main thread, once.
void prepareIconRendering();

class AppCatalog {
public:
    static constexpr std::chrono::seconds cacheLifetime{60};
    static constexpr int iconEdge = 64;

    struct Listing {
        std::vector<files::MacApp> apps;                         // by name, running as of the call
        std::map<std::string, std::vector<std::uint8_t>> icons;  // hash -> PNG
    };
    // What answers a device's request: the full list, then the icons it lacks in batches of at
    // most LauncherLimits::iconBatchBytes (none when it knows them all).
    struct Answer {
        std::vector<files::MacApp> apps;
        std::vector<std::vector<files::AppIcon>> iconBatches;
    };

    explicit AppCatalog(AppCatalogSources sources);

    Listing apps();
    Answer answer(const std::vector<std::string>& knownIcons);
    // Starts the application with catalog id `id`; false (and nothing started) for anything
    // that is not an id of the catalog, such as a path. `log` hears why a launch failed.
    bool open(std::string_view id, const std::function<void(std::string_view)>& log = {});

    // The desktop entries as last scanned (a scan older than a few seconds is replaced in the
    // background); what a device names by catalog id is looked up here.
    DesktopEntryCache::Entries entries() { return entries_.entries(); }
    // Returns once no scan of the entries is running (for tests).
    void settle() { entries_.settle(); }

    // 16 lower-case hex digits: the first 8 bytes of the PNG's SHA-256.
    static std::string iconHash(std::span<const std::uint8_t> png);

private:
    struct Cache {
        runtime::ContinuousTime built;
        DesktopEntryCache::Entries entries;
        std::vector<files::MacApp> apps;
        std::map<std::string, std::vector<std::uint8_t>> icons;
    };
    const Cache& current();
    Listing marked(const Cache& cache);

    AppCatalogSources sources_;
    DesktopEntryCache entries_;
    std::optional<Cache> cached_;
};

// The event poster's application opener over `catalog` (EventPoster::setApplicationOpener):
// true only when a catalog application was started. `catalog` must outlive the poster.
std::function<bool(std::string_view)> catalogOpener(AppCatalog& catalog,
                                                    std::function<void(std::string_view)> log = {});

}  // namespace qm::host
