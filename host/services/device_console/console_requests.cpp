#include "host/services/device_console/console_requests.h"

#include <thread>

namespace qm::host::device_console {

namespace text = wire::msg::console_text;

namespace {

// Runs on the authorized-keys queue. One device's lines removed, or the device kept pending.
template <class Pending>
void removeDeviceKeyOrKeepPending(const std::filesystem::path& home, Pending& pending, const std::string& device) {
    const bool gone = ssh::removeKeys(home, device);
    std::lock_guard guard(pending.lock);
    if (gone) pending.devices.erase(device);
    else pending.devices.insert(device);
}

template <class Pending>
void retryPendingKeyRemovals(const std::filesystem::path& home, Pending& pending) {
    std::set<std::string> devices;
    {
        std::lock_guard guard(pending.lock);
        devices = pending.devices;
    }
    for (const auto& device : devices) removeDeviceKeyOrKeepPending(home, pending, device);
}

}  // namespace

ConsoleRequests::ConsoleRequests(std::shared_ptr<console::ConsoleHub> hub, std::shared_ptr<scripts::ScriptRunner> runner,
                                 std::filesystem::path home, ssh::SSHSetupOptions sshOptions)
    : hub_(std::move(hub)), runner_(std::move(runner)), home_(std::move(home)), sshOptions_(std::move(sshOptions)) {}

void ConsoleRequests::consoleOpen(const wire::msg::ConsoleOpen& request, const Device& device, const Hooks& hooks) {
    if (!device.consoleAllowed) {
        hooks.channel->send(wire::msg::ConsoleEnded{request.id, std::nullopt, std::string(text::enableConsole)});
        return;
    }
    hub_->open(request, device.fingerprint, hooks.channel);
}

void ConsoleRequests::consoleInput(const wire::msg::ConsoleInput& request, const Device& device) {
    if (device.consoleAllowed) hub_->input(request, device.fingerprint);
}

void ConsoleRequests::consoleResize(const wire::msg::ConsoleResize& request, const Device& device) {
    if (device.consoleAllowed) hub_->resize(request, device.fingerprint);
}

void ConsoleRequests::consoleClose(const wire::msg::ConsoleClose& request, const Device& device) {
    if (device.consoleAllowed) hub_->close(request, device.fingerprint);
}

void ConsoleRequests::consoleList(const Device& device, const Hooks& hooks) {
    if (!device.consoleAllowed) {
        hooks.channel->send(wire::msg::Consoles{});
        return;
    }
    hub_->list(device.fingerprint, hooks.channel);
}

void ConsoleRequests::sshSetup(const wire::msg::SshSetup& request, const Device& device, const Hooks& hooks) {
    if (!device.consoleAllowed) {
        wire::SSHInfo info;
        info.username = ssh::userName();
        info.problem = std::string(text::enableConsole);
        hooks.sendSshInfo(wire::msg::SshInfo{info});
        return;
    }
    std::optional<std::string> key = request.authorizedKey;
    std::optional<std::string> problem;
    if (key && !device.permanentAccess) {
        key.reset();
        problem = std::string(text::temporaryAccessNoKey);
    }
    const bool keyGiven = key.has_value();
    ssh::authorizedKeysQueue().post([=, home = home_, options = sshOptions_, pending = pending_] {
        {
            // Allowed the console again: its old removal no longer needs doing.
            std::lock_guard guard(pending->lock);
            pending->devices.erase(device.fingerprint);
        }
        retryPendingKeyRemovals(home, *pending);
        auto info = ssh::info(key, device.fingerprint, home, options);
        hooks.post([=]() mutable {
            if (problem) info.problem = problem;
            if (!hooks.isConnected()) return;
            hooks.sendSshInfo(wire::msg::SshInfo{info});
            if (keyGiven && info.keyInstalled && hooks.recordActivity) {
                hooks.recordActivity("SSH", device.name + " can log in over SSH with its key");
            }
        });
    });
}

void ConsoleRequests::runScript(const wire::msg::RunScript& request, const Device& device, const Hooks& hooks) {
    if (!device.consoleAllowed) {
        hooks.sendScriptResult(wire::msg::ScriptResult{request.id, std::nullopt, {}, false, std::string(scriptsOff)});
        return;
    }
    if (!hooks.stillAllowed()) return;
    std::thread([runner = runner_, request, device, hooks] {
        auto result = runner->run(request.kind, request.source, request.timeoutSeconds, device.fingerprint);
        hooks.post([=] {
            hooks.sendScriptResult(wire::msg::ScriptResult{request.id, result.exitCode, result.output, result.truncated,
                                                            result.error});
        });
    }).detach();
}

void ConsoleRequests::accessRemoved(const std::string& fingerprint) {
    hub_->close(fingerprint, std::string(text::accessRemoved));
    runner_->cancel(fingerprint);
    keyWithdrawn(fingerprint);
}

void ConsoleRequests::keyWithdrawn(const std::string& fingerprint) {
    ssh::authorizedKeysQueue().post([home = home_, fingerprint, pending = pending_] {
        retryPendingKeyRemovals(home, *pending);
        removeDeviceKeyOrKeepPending(home, *pending, fingerprint);
    });
}

void ConsoleRequests::consoleTurnedOff() {
    hub_->closeAll(std::string(wire::msg::console_text::consoleTurnedOff));
    runner_->cancelAll();
    allKeysWithdrawn();
}

void ConsoleRequests::allKeysWithdrawn() {
    ssh::authorizedKeysQueue().post([home = home_, pending = pending_] {
        if (!ssh::removeAllKeys(home)) return retryPendingKeyRemovals(home, *pending);
        std::lock_guard guard(pending->lock);
        pending->devices.clear();
    });
}

void ConsoleRequests::sweepKeys(std::function<bool(std::string_view)> stillAllowed) {
    ssh::authorizedKeysQueue().post([home = home_, keep = std::move(stillAllowed), pending = pending_] {
        retryPendingKeyRemovals(home, *pending);
        ssh::removeKeysExcept(home, keep);
    });
}

void ConsoleRequests::retryKeyRemovals() {
    ssh::authorizedKeysQueue().post([home = home_, pending = pending_] { retryPendingKeyRemovals(home, *pending); });
}

std::set<std::string> ConsoleRequests::pendingKeyRemovals() const {
    std::lock_guard guard(pending_->lock);
    return pending_->devices;
}

void ConsoleRequests::drainKeyChanges() { ssh::authorizedKeysQueue().drain(); }

}  // namespace qm::host::device_console
