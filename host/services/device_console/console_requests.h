// A device's console, SSH set-up and script requests, decided and answered: what the host
// server's dispatcher calls for each such message of a channel, with the device's standing and
// the channel's send functions injected. Also the server's side of taking access away: shells,
// scripts and the device's authorized key all go. Called on the main thread; SSH set-up runs on
// the authorized-keys queue and scripts on threads of their own, and both answer through
// `Hooks::post` (the main executor) so replies leave from the main thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <functional>
#include <memory>
#include <string>

#include "host/services/console/console_hub.h"
#include "host/services/scripts/script_runner.h"
#include "host/services/ssh/ssh_setup.h"
#include "kit/wire/console_messages.h"

namespace qm::host::device_console {

using wire::msg::console_text::scriptsOff;

// The requesting device as the dispatcher sees it at the moment of the message.
struct Device {
    std::string fingerprint;
    std::string name;
    bool consoleAllowed = false;  // its console permission and the Mac's allowConsole together
    bool permanentAccess = false;  // a trusted peer whose access has no expiry
};

struct Hooks {
    std::shared_ptr<console::ConsoleChannel> channel;
    std::function<void(const wire::msg::SshInfo&)> sendSshInfo;
    std::function<void(const wire::msg::ScriptResult&)> sendScriptResult;
    // Whether the channel still belongs to a connected device.
    std::function<bool()> isConnected = [] { return true; };
    // Connected, console permission and allowConsole, checked again when a script starts.
    std::function<bool()> stillAllowed = [] { return true; };
    std::function<void(const std::string& device, const std::string& action)> recordActivity;
    std::function<void(std::function<void()>)> post = [](std::function<void()> work) { work(); };
};

class ConsoleRequests {
public:
    ConsoleRequests(std::shared_ptr<console::ConsoleHub> hub, std::shared_ptr<scripts::ScriptRunner> runner,
                    std::filesystem::path home, ssh::SSHSetupOptions sshOptions = {});

    void consoleOpen(const wire::msg::ConsoleOpen& request, const Device& device, const Hooks& hooks);
    void consoleInput(const wire::msg::ConsoleInput& request, const Device& device);
    void consoleResize(const wire::msg::ConsoleResize& request, const Device& device);
    void consoleClose(const wire::msg::ConsoleClose& request, const Device& device);
    void consoleList(const Device& device, const Hooks& hooks);
    void sshSetup(const wire::msg::SshSetup& request, const Device& device, const Hooks& hooks);
    void runScript(const wire::msg::RunScript& request, const Device& device, const Hooks& hooks);

    // A device removed, or its console permission withdrawn, or its access given an expiry.
    void accessRemoved(const std::string& fingerprint);
    // allowConsole turned off: every shell, script and device key.
    void consoleTurnedOff();
    // The key part alone: one device's lines, or every device's, leave authorized_keys.
    void keyWithdrawn(const std::string& fingerprint);
    void allKeysWithdrawn();
    // Start-up: keys of devices no longer trusted with the console leave authorized_keys.
    void sweepKeys(std::function<bool(std::string_view fingerprint)> stillAllowed);
    // Returns once the authorized-keys changes submitted so far have run.
    static void drainKeyChanges();
    // A device's access is taken only once its key is gone: a removal that failed (logged with
    // the device's fingerprint) stays pending and is tried again before every later change of
    // authorized_keys and on this call, until it succeeds. The devices still pending.
    void retryKeyRemovals();
    std::set<std::string> pendingKeyRemovals() const;

private:
    struct PendingKeyRemovals {
        mutable std::mutex lock;
        std::set<std::string> devices;
    };

    std::shared_ptr<console::ConsoleHub> hub_;
    std::shared_ptr<scripts::ScriptRunner> runner_;
    std::filesystem::path home_;
    ssh::SSHSetupOptions sshOptions_;
    std::shared_ptr<PendingKeyRemovals> pending_ = std::make_shared<PendingKeyRemovals>();
};

}  // namespace qm::host::device_console
