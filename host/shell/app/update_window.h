// The updater's own window: what a check the person asked for found, with "Check Again". One
// at a time: a newer report replaces the open one. Main thread only.
#pragma once

#include <functional>

namespace qm::host::views {
struct UpdateCheckReport;
}

namespace qm::host::app {

void presentUpdateReport(const views::UpdateCheckReport& report, std::function<void()> checkAgain);

}  // namespace qm::host::app
