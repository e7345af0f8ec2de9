#include "host/services/applications/app_catalog.h"

#include <QCollator>
#include <QString>
#include <algorithm>

#include "kit/files/file_chunk.h"
#include "platform/applications/app_launch.h"
#include "platform/applications/running_apps.h"
#include "platform/display/displays.h"
#include "platform/crypto/digests.h"

namespace qm::host {

AppCatalogSources systemAppSources(platform_display::DisplaySystem* displays) {
    AppCatalogSources s;
    s.scan = [] { return platform_applications::scanApplications(platform_applications::applicationFolders()); };
    s.icon = renderIconPNG;
    s.running = [displays](const std::vector<platform_applications::DesktopApp>& apps) {
        std::vector<std::int64_t> pids;
        if (displays)
            for (const auto& w : displays->windows()) pids.push_back(w.pid);
        return platform_applications::runningIDs(apps, pids);
    };
    s.launch = [](const platform_applications::DesktopApp& app) {
        return platform_applications::launchDesktopFile(app.path);
    };
    s.now = runtime::continuousNow;
    return s;
}

AppCatalog::AppCatalog(AppCatalogSources sources)
    : sources_(std::move(sources)), entries_(sources_.scan, sources_.now ? sources_.now : runtime::continuousNow) {}

std::string AppCatalog::iconHash(std::span<const std::uint8_t> png) {
    const auto digest = files::FileSender::sha256(png);
    return crypto::hex_lower(std::span(digest).first(8));
}

const AppCatalog::Cache& AppCatalog::current() {
    const auto now = sources_.now();
    auto entries = entries_.entries();
    if (cached_ && cached_->entries == entries && now - cached_->built < cacheLifetime) return *cached_;
    Cache cache;
    cache.built = now;
    cache.entries = std::move(entries);
    for (const auto& entry : *cache.entries) {
        files::MacApp app{entry.id, entry.entry.name, std::nullopt, false};
        if (auto png = sources_.icon ? sources_.icon(entry, iconEdge) : std::nullopt) {
            auto hash = iconHash(*png);
            cache.icons[hash] = std::move(*png);
            app.iconHash = std::move(hash);
        }
        cache.apps.push_back(std::move(app));
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(cache.apps.begin(), cache.apps.end(), [&](const files::MacApp& a, const files::MacApp& b) {
        return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
    });
    cached_ = std::move(cache);
    return *cached_;
}

AppCatalog::Listing AppCatalog::marked(const Cache& cache) {
    Listing out{cache.apps, cache.icons};
    const auto running = sources_.running ? sources_.running(*cache.entries) : std::set<std::string>{};
    for (auto& app : out.apps) app.running = running.count(app.bundleID) > 0;
    return out;
}

AppCatalog::Listing AppCatalog::apps() { return marked(current()); }

AppCatalog::Answer AppCatalog::answer(const std::vector<std::string>& knownIcons) {
    auto listing = apps();
    const std::set<std::string> known(knownIcons.begin(), knownIcons.end());
    std::vector<files::AppIcon> missing;
    for (auto& [hash, png] : listing.icons)
        if (!known.count(hash)) missing.push_back({hash, std::move(png)});
    return {std::move(listing.apps), files::LauncherLimits::batches(missing, files::LauncherLimits::iconBatchBytes)};
}

bool AppCatalog::open(std::string_view id, const std::function<void(std::string_view)>& log) {
    if (!platform_applications::plausibleID(id) || !sources_.scan || !sources_.launch) return false;
    // The entries of a scan a few seconds old at most: an entry removed since then fails to start.
    for (const auto& entry : *entries_.entries()) {
        if (entry.id != id) continue;
        auto failure = sources_.launch(entry);
        if (failure && log) log("applications: couldn't start " + entry.id + ": " + *failure);
        return !failure;
    }
    return false;
}

std::function<bool(std::string_view)> catalogOpener(AppCatalog& catalog, std::function<void(std::string_view)> log) {
    return [&catalog, log = std::move(log)](std::string_view id) { return catalog.open(id, log); };
}

}  // namespace qm::host
