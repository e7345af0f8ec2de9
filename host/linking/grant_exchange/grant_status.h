// The report of this computer's grant state kept in "grants-status.json" for diagnosis: its
// network and owners, the linked computers it knows, who holds access, every grant or removal
// text with its delivery to each linked computer, and the devices paired here. The report is a
// value built on the main executor; the writer stores it off that thread, only when its bytes
// changed, in a 0600 file that is never readable by others, not even for a moment.
#pragma once

#include "kit/grants/grant_courier.h"
#include "kit/pairing/host_pairing_state.h"

#include <filesystem>
#include <memory>
#include <string>

namespace qm::runtime {
class Executor;
class SerialQueue;
}  // namespace qm::runtime

namespace qm::host {

// The report's JSON: keys sorted, pretty printed. Pure; any thread.
std::string grantStatusReport(const grants::GrantCourier& courier, const pairing::HostPairingState& pairing,
                              const std::string& displayName);

class GrantStatusWriter {
public:
    // The file goes to `folder`/grants-status.json; results come back through `executor`.
    GrantStatusWriter(runtime::Executor& executor, std::filesystem::path folder);
    ~GrantStatusWriter();

    // Queues the write unless these bytes are the last ones written (or on their way). A write
    // that failed leaves the last bytes as they were, so the same report is tried again.
    void write(std::string report);
    // Returns once every queued write has ended. Tests.
    void drain();
    const std::filesystem::path& file() const { return file_; }

    static constexpr const char* fileName = "grants-status.json";

private:
    struct Shared;
    runtime::Executor& executor_;
    std::filesystem::path file_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<runtime::SerialQueue> queue_;
};

}  // namespace qm::host
