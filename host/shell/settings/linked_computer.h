// A linked computer's row in the Devices tab: its status line and the connection test, which
// runs the system's ping against the computer's private-network address off the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/mesh/device_health.h"

namespace qm::host::views {

// "<address> · " and the path: "Paired · Waiting for a path" without a summary, "Not
// connected" on route none, else the route text.
std::string linkedComputerStatusLine(const std::string& overlayAddress, const std::optional<mesh::DeviceHealth>& health,
                                     const std::function<std::optional<std::string>(const std::string&)>& nameForKey);
std::string removeHelp(const std::string& name);

inline constexpr const char* answeredText = "Mac answered.";
inline constexpr const char* noReplyText = "No reply. Check that the other Mac is awake and its private network is on.";

// The ping program and its arguments: numeric, two echo requests, 1.5 s for each reply (iputils
// reads -W in seconds), then the address.
std::vector<std::string> pingCommand(const std::string& program, const std::string& address);
// Runs a program with its own argument vector (no shell), output to /dev/null, and waits: true
// when it exited with status 0. Blocking; never on the main thread.
bool runQuietly(const std::vector<std::string>& command);

// The row's test state. Start and finish run on the main thread; the probe runs where `spawn`
// puts it and hands its outcome back through `post`.
class ConnectionTest {
public:
    using Probe = std::function<bool()>;
    // Runs `work` off the main thread, then `done` with its outcome on the main thread.
    using Spawn = std::function<void(Probe work, std::function<void(bool)> done)>;

    bool checking() const { return checking_; }
    const std::string& result() const { return result_; }
    std::string buttonTitle() const { return checking_ ? "Checking\u2026" : "Test Connection"; }
    bool buttonEnabled(bool networkRunning) const { return !checking_ && networkRunning; }

    // Starts a test unless one runs; `changed` is called after each change of state.
    void start(Probe probe, const Spawn& spawn, std::function<void()> changed);

private:
    bool checking_ = false;
    std::string result_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::host::views
