// A device's requests to control this computer beyond input: the application list and launches,
// unlocks, and restarts through quillmered. The host server calls these after its own permission
// checks (screen for listApps; control for launchApp, unlock and restartMac) and hands in how to answer the
// device. Main executor only; the restart exchange runs on a thread of its own and answers back
// on the main executor. No locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/services/restart/mac_restart.h"
#include "kit/wire/launcher_records.h"
#include "kit/runtime/executor.h"

namespace qm::host {

class AppCatalog;
class MacLock;

// How a request is answered on the device's channel; each may be left empty when the request
// never uses it.
struct ControlReplies {
    std::function<void(const std::vector<files::MacApp>&)> apps;
    std::function<void(const std::vector<files::AppIcon>&)> appIcons;
    std::function<void(const RestartOutcome&)> restartResult;
    // ok, and the reason when not ok.
    std::function<void(bool, const std::optional<std::string>&)> unlockResult;
};

// The requesting device as the server knows it at dispatch.
struct ControlDevice {
    std::string name;
    // Paired as a trusted peer whose access has no expiry: the only devices that may restart.
    bool permanentPeer = false;
};

class ControlRequests {
public:
    using Log = std::function<void(std::string_view)>;
    // Starts an application by catalog id: the event poster's openApplication event.
    using OpenApplication = std::function<void(const std::string&)>;
    // Asks the daemon; defaults to MacRestart::request on the control socket as this user.
    using Restarter = std::function<RestartOutcome(const std::optional<std::string>& password)>;

    ControlRequests(runtime::Executor& main, AppCatalog& catalog, OpenApplication open, Log log,
                    Restarter restarter = {});
    ~ControlRequests();
    ControlRequests(const ControlRequests&) = delete;
    ControlRequests& operator=(const ControlRequests&) = delete;

    // `apps` with the whole list, then `appIcons` batches of the icons not in `knownIcons`.
    void listApps(const std::vector<std::string>& knownIcons, const ControlReplies& reply);
    void launchApp(const std::string& bundleID);
    // Refuses devices that are not permanent peers at once. Otherwise asks the daemon away from
    // the main executor; once back, answers only if `stillAllowed` (connected, still holding
    // control) says so, and logs "restart from NAME: ...". The password is wiped after use.
    void restartMac(const ControlDevice& device, std::optional<std::string> password, ControlReplies reply,
                    std::function<bool()> stillAllowed);
    // Unlocks through `lock` when `stillAllowed`, answers unlockResult, logs
    // "unlock from NAME: ok|reason" and then calls `refreshVideo` (a fresh picture for every
    // viewer, whether or not it worked).
    void unlock(MacLock& lock, const ControlDevice& device, std::string password, ControlReplies reply,
                std::function<bool()> stillAllowed, std::function<void()> refreshVideo);

private:
    runtime::Executor& main_;
    AppCatalog& catalog_;
    OpenApplication open_;
    Log log_;
    Restarter restarter_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Asks quillmered at `socketPath` for the logged-in user of this process.
ControlRequests::Restarter socketRestarter(std::string socketPath);

}  // namespace qm::host
