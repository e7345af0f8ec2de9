// The "Running on its own" section's state: the facts of the last check to end and whether a
// check still runs. Checks may overlap (the button and a change of the private network each
// start one); "checking" holds until the last of them has ended. Main thread.
#pragma once

#include <optional>
#include <string>

#include "kit/unattended/unattended_advice.h"

namespace qm::host::views {

class UnattendedSection {
public:
    bool checking() const { return running_ > 0; }
    const std::optional<unattended::UnattendedFacts>& facts() const { return facts_; }
    std::string buttonTitle() const { return checking() ? "Checking\u2026" : "Check Again"; }

    void checkStarted() { ++running_; }
    // The facts of the check that ended; the latest to end stay.
    void checkEnded(unattended::UnattendedFacts facts) {
        facts_ = std::move(facts);
        if (running_ > 0) --running_;
    }

private:
    int running_ = 0;
    std::optional<unattended::UnattendedFacts> facts_;
};

}  // namespace qm::host::views
