/*
 * Words a linked computer's row and runs its connection test. The test marks itself as running,
 * hands the probe to `spawn`, and takes the outcome in a callback that stores the text and ends
 * the running state.
 */
#include "host/shell/settings/linked_computer.h"

#include "host/shell/settings/run_program.h"
#include "host/wording/linux_words.h"

namespace qm::host::views {

std::string linkedComputerStatusLine(const std::string& overlayAddress, const std::optional<mesh::DeviceHealth>& health,
                                     const std::function<std::optional<std::string>(const std::string&)>& nameForKey) {
    std::string path;
    if (!health) path = "Paired \u00B7 Waiting for a path";
    else if (health->route == "none") path = "Not connected";
    else path = health->routeText(nameForKey);
    return overlayAddress + " \u00B7 " + path;
}

std::string removeHelp(const std::string& name) {
    return "Stops this Mac accepting " + wording::givenName(name) + ". Add Computer lets it back in.";
}

std::vector<std::string> pingCommand(const std::string& program, const std::string& address) {
    return {program, "-n", "-c", "2", "-W", "1.5", address};
}

bool runQuietly(const std::vector<std::string>& command) { return runProgram(command, false).succeeded(); }

void ConnectionTest::start(Probe probe, const Spawn& spawn, std::function<void()> changed) {
    // A second start during a test is dropped, and its `changed` is not called.
    if (checking_) return;
    checking_ = true;
    if (changed) changed();
    // The callback holds `this`, so it checks this weak pointer before touching a member: once the
    // row is destroyed, the late outcome is discarded.
    std::weak_ptr<bool> alive = alive_;
    spawn(std::move(probe), [this, alive, changed = std::move(changed)](bool answered) {
        if (alive.expired()) return;
        result_ = answered ? answeredText : noReplyText;
        // Cleared before `changed` runs, so a redraw from it sees the new result and an enabled
        // button.
        checking_ = false;
        if (changed) changed();
    });
}

}  // namespace qm::host::views
