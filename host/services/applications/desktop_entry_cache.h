// The computer's desktop entries as the last scan found them. Scans run on a thread of their
// own: a caller gets the kept list at once, and a list older than `lifetime` is replaced behind
// its back by a new scan, so requests of devices never wait for the folders to be read. Only the
// very first call waits, for the scan that construction starts. A scan that finds the same
// files (ids, paths, sizes and change times) keeps the previous list, so a caller can tell a
// change by the pointer. Any thread; one lock guards the kept list and is never held for a scan.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/runtime/clocks.h"
#include "kit/runtime/serial_queue.h"
#include "platform/applications/desktop_entries.h"

namespace qm::host {

class DesktopEntryCache {
    // `now` is called only on the callers' threads, never on the scan's.
public:
    using Entries = std::shared_ptr<const std::vector<platform_applications::DesktopApp>>;
    using Scan = std::function<std::vector<platform_applications::DesktopApp>()>;

    static constexpr std::chrono::seconds defaultLifetime{5};

    DesktopEntryCache(Scan scan, std::function<runtime::ContinuousTime()> now,
                      runtime::Duration lifetime = defaultLifetime);
    ~DesktopEntryCache();
    DesktopEntryCache(const DesktopEntryCache&) = delete;
    DesktopEntryCache& operator=(const DesktopEntryCache&) = delete;

    Entries entries();
    // Returns once no scan is running (for tests).
    void settle();

private:
    void startScan();  // lock_ held
    void scanned(std::vector<platform_applications::DesktopApp> apps, std::string signature);

    Scan scan_;
    std::function<runtime::ContinuousTime()> now_;
    runtime::Duration lifetime_;
    std::mutex lock_;
    std::condition_variable changed_;
    Entries current_;
    std::string signature_;
    runtime::ContinuousTime requestedAt_{};  // when the running scan was asked for
    runtime::ContinuousTime scannedAt_{};    // when the kept list's scan was asked for
    bool scanning_ = false;
    runtime::SerialQueue worker_{"desktop entries"};  // last: drained and joined first
};

}  // namespace qm::host
