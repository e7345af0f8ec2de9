#include "host/services/control_requests/control_requests.h"

#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include "host/services/applications/app_catalog.h"
#include "host/services/lock/mac_lock.h"
#include "kit/wire/state_messages.h"
#include "platform/files/service_paths.h"

namespace qm::host {
namespace {

std::string loginUser() {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
    return {};
}

}  // namespace

ControlRequests::ControlRequests(runtime::Executor& main, AppCatalog& catalog, OpenApplication open, Log log,
                                 Restarter restarter)
    : main_(main), catalog_(catalog), open_(std::move(open)), log_(std::move(log)), restarter_(std::move(restarter)) {
    if (!restarter_) restarter_ = socketRestarter(std::string(paths::control_socket));
}

ControlRequests::Restarter socketRestarter(std::string socketPath) {
    return [socketPath = std::move(socketPath)](const std::optional<std::string>& password) {
        return MacRestart::request(loginUser(), password, socketPath);
    };
}

ControlRequests::~ControlRequests() { *alive_ = false; }

void ControlRequests::listApps(const std::vector<std::string>& knownIcons, const ControlReplies& reply) {
    auto answer = catalog_.answer(knownIcons);
    if (reply.apps) reply.apps(answer.apps);
    if (reply.appIcons)
        for (const auto& batch : answer.iconBatches) reply.appIcons(batch);
}

void ControlRequests::launchApp(const std::string& bundleID) {
    if (open_) open_(bundleID);
}

void ControlRequests::restartMac(const ControlDevice& device, std::optional<std::string> password,
                                 ControlReplies reply, std::function<bool()> stillAllowed) {
    auto wipe = [](std::optional<std::string>& p) {
        if (p && !p->empty()) ::explicit_bzero(p->data(), p->size());
        p.reset();
    };
    if (!device.permanentPeer) {
        wipe(password);
        if (reply.restartResult)
            reply.restartResult(RestartOutcome{false, false, std::string(wire::msg::lock_text::onlyPermanentRestart)});
        return;
    }
    if (stillAllowed && !stillAllowed()) {
        wipe(password);
        return;
    }
    std::thread([this, main = &main_, alive = std::weak_ptr<bool>(alive_), restarter = restarter_, name = device.name,
                 password = std::move(password), reply = std::move(reply), stillAllowed = std::move(stillAllowed),
                 wipe]() mutable {
        auto outcome = restarter(password);
        wipe(password);
        // Only the executor is touched from this thread: the requests object may be gone by now.
        main->post([this, alive, name, outcome, reply, stillAllowed] {
            auto live = alive.lock();
            if (!live || !*live) return;
            if (stillAllowed && !stillAllowed()) return;
            if (reply.restartResult) reply.restartResult(outcome);
            if (log_)
                log_("restart from " + name + ": " +
                     (outcome.ok              ? std::string("restarting")
                      : outcome.needsPassword ? std::string("password needed")
                                              : outcome.reason.value_or("failed")));
        });
    }).detach();
}

void ControlRequests::unlock(MacLock& lock, const ControlDevice& device, std::string password, ControlReplies reply,
                             std::function<bool()> stillAllowed, std::function<void()> refreshVideo) {
    if (stillAllowed && !stillAllowed()) {
        ::explicit_bzero(password.data(), password.size());
        return;
    }
    lock.unlock(std::move(password), [this, alive = std::weak_ptr<bool>(alive_), name = device.name,
                                      reply = std::move(reply), refreshVideo = std::move(refreshVideo)](
                                         const std::optional<std::string>& reason) {
        auto live = alive.lock();
        if (!live || !*live) return;
        if (reply.unlockResult) reply.unlockResult(!reason, reason);
        if (log_) log_("unlock from " + name + ": " + reason.value_or("ok"));
        if (refreshVideo) refreshVideo();
    });
}

}  // namespace qm::host
