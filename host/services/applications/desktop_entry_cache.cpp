#include "host/services/applications/desktop_entry_cache.h"

#include <sys/stat.h>

namespace qm::host {
namespace {

// What tells one scan's files from another's without comparing every entry's fields.
std::string signatureOf(const std::vector<platform_applications::DesktopApp>& apps) {
    std::string out;
    for (const auto& app : apps) {
        struct stat info {};
        const bool seen = ::stat(app.path.c_str(), &info) == 0;
        out += app.id + '\0' + app.path + '\0';
        if (seen) {
            out += std::to_string(info.st_size) + ':' + std::to_string(info.st_mtim.tv_sec) + '.' +
                   std::to_string(info.st_mtim.tv_nsec) + ':' + std::to_string(info.st_ino);
        }
        out += '\n';
    }
    return out;
}

}  // namespace

DesktopEntryCache::DesktopEntryCache(Scan scan, std::function<runtime::ContinuousTime()> now,
                                     runtime::Duration lifetime)
    : scan_(std::move(scan)), now_(std::move(now)), lifetime_(lifetime) {
    std::lock_guard guard(lock_);
    startScan();
}

DesktopEntryCache::~DesktopEntryCache() { settle(); }

void DesktopEntryCache::startScan() {
    if (scanning_ || !scan_) return;
    scanning_ = true;
    requestedAt_ = now_();
    worker_.post([this] {
        auto apps = scan_();
        auto signature = signatureOf(apps);
        scanned(std::move(apps), std::move(signature));
    });
}

void DesktopEntryCache::scanned(std::vector<platform_applications::DesktopApp> apps, std::string signature) {
    std::lock_guard guard(lock_);
    if (!current_ || signature != signature_) {
        current_ = std::make_shared<const std::vector<platform_applications::DesktopApp>>(std::move(apps));
        signature_ = std::move(signature);
    }
    scannedAt_ = requestedAt_;
    scanning_ = false;
    changed_.notify_all();
}

DesktopEntryCache::Entries DesktopEntryCache::entries() {
    std::unique_lock guard(lock_);
    if (!scan_) return std::make_shared<const std::vector<platform_applications::DesktopApp>>();
    if (!current_) {
        startScan();
        changed_.wait(guard, [&] { return current_ != nullptr; });
    } else if (now_() - scannedAt_ >= lifetime_) {
        startScan();
    }
    return current_;
}

void DesktopEntryCache::settle() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return !scanning_; });
}

}  // namespace qm::host
