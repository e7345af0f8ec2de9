// Makes every computer that shares this person's note board a member of this computer's private
// network: about every 300 s (never two starts within 20 s unless forced, never two at once) it
// publishes this computer's member record and hands the others to the network service, and it
// shows the outcome as `status`, logging each new status once ("account network: " + status).
//
// What the host server calls: `start(network, name)` during its start; `refresh(false)` after
// a board change (the cloud push) and other changes, `refresh(true)` from the network service's
// onReady; `leave()` from its onTurnOff. The network side is a narrow set of hooks
// (`AccountMembership::Network`; `networkHooks(NetworkService&)` in presence_seams.h makes
// them from the host's service).
//
// Lives on the main executor; its tasks hold it weakly (make it with std::make_shared).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/wire/mesh_types.h"
#include "kit/rendezvous/account_network.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/task.h"

namespace qm::host {

class AccountMembership : public std::enable_shared_from_this<AccountMembership> {
public:
    static constexpr auto interval = std::chrono::seconds(300);
    static constexpr auto spacing = std::chrono::seconds(20);

    static constexpr std::string_view waitingForNetworkText = "Waiting for the private network";
    static constexpr std::string_view waitingForKeyText = "Waiting for the network key: join your account from Settings \u203A Devices";
    static constexpr std::string_view keyMismatchText = "Waiting for your computers to settle on one network key";

    // What account membership needs of the network service. `ownKey` is none while the service
    // does not run, has no daemon status or its key does not decode.
    struct Network {
        std::function<std::optional<std::vector<std::uint8_t>>()> ownKey;
        std::function<std::vector<std::string>()> advertise;
        std::function<void(const std::vector<mesh::MeshPeer>&)> setAccountMembers;
    };

    // No board or no key store make a model that never does anything.
    AccountMembership(runtime::Executor& executor, std::shared_ptr<rendezvous::NoteBoard> board,
                      std::shared_ptr<rendezvous::AccountKeyStore> keys, std::function<void(std::string_view)> log);
    ~AccountMembership();

    void start(Network network, std::function<std::string()> name);
    void refresh(bool force);
    void leave();
    void setStatus(const std::string& status);

    const std::string& status() const { return status_; }
    bool running() const { return running_; }
    bool keychainUnavailable() const { return keychainUnavailable_; }
    std::function<void()> onStatusChanged;

private:
    std::optional<rendezvous::AccountMember> me(bool withEndpoint) const;
    static runtime::Task<void> exchange(std::weak_ptr<AccountMembership> self, rendezvous::AccountMember me);
    static runtime::Task<void> deferredRefresh(std::weak_ptr<AccountMembership> self, runtime::Duration wait);
    static runtime::Task<void> timerLoop(std::weak_ptr<AccountMembership> self);

    runtime::Executor& executor_;
    std::shared_ptr<rendezvous::NoteBoard> board_;
    std::shared_ptr<rendezvous::AccountKeyStore> keys_;
    std::function<void(std::string_view)> log_;

    std::string status_ = "Off";
    std::optional<Network> network_;
    std::function<std::string()> name_ = [] { return std::string("Computer"); };
    std::optional<runtime::TaskHandle> timer_;
    bool running_ = false;
    bool again_ = false;
    std::optional<runtime::TaskHandle> deferred_;
    std::optional<runtime::ContinuousTime> lastRun_;
    bool keychainUnavailable_ = false;
    std::string lastLogged_;
};

}  // namespace qm::host
