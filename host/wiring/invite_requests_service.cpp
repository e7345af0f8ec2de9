// Command-line invites reach the running host through the private request folder: once a second
// the waiting requests are taken, each signed invite is registered in the pairing state when the
// enrolled administrator signed it for this computer, and every request gets its answer file
// (this computer's name and addresses, or the refusal). The listing is bounded (16 requests of at
// most 8 KiB), so it runs on the main executor with the answers.
#include <filesystem>
#include <memory>

#include "host/linking/invite_requests/invite_requests.h"
#include "host/server/sessions/host_server.h"
#include "host/wiring/host_services.h"
#include "kit/coding/date.h"
#include "kit/runtime/executor.h"

namespace qm::host::services {
namespace {

namespace requests = invite_requests;

// The answer to one signed request, or nothing when it is refused.
std::optional<requests::Answer> answerInviteRequest(server::HostServer& server,
                                                    const pairing::AdministratorInvite& invite, coding::Date now) {
    if (!server.trustReady() || server.sharingPaused() || !server.identity()) return std::nullopt;
    auto state = server.pairing();
    const auto& hostKey = server.identity()->publicKey();
    if (!state.registerAdministratorInvite(invite, hostKey, now)) return std::nullopt;
    auto addresses = server.inviteAddresses();
    auto candidates = server.enrollmentCandidates();
    if (addresses.empty() && candidates.empty()) return std::nullopt;
    if (!server.savePairing(std::move(state))) return std::nullopt;
    server.recordActivity("Invite", "Made by enrolled administrator");
    requests::Answer answer;
    answer.name = server.displayName();
    answer.addresses = std::move(addresses);
    answer.enrollmentCandidates = std::move(candidates);
    return answer;
}

class InviteRequestPoller : public std::enable_shared_from_this<InviteRequestPoller> {
public:
    InviteRequestPoller(HostServices& services, std::filesystem::path folder)
        : services_(services), folder_(std::move(folder)) {}

    void schedule() {
        services_.environment().executor->postAfter(std::chrono::seconds(1),
                                                    [weak = weak_from_this()] {
                                                        if (auto self = weak.lock()) self->poll();
                                                    });
    }

private:
    void poll() {
        if (services_.attached()) {
            for (const auto& queued : requests::pending(folder_)) {
                std::optional<requests::Answer> answer;
                if (queued.message) answer = answerInviteRequest(services_.server(), *queued.message, coding::Date::now());
                if (!answer) services_.log("invite request refused");
                else services_.log("invite request answered");
                // A failed write leaves the command line to time out.
                (void)requests::writePrivateFile(answer.value_or(requests::Answer::refusal()).json(), queued.answerFile);
            }
        }
        schedule();
    }

    HostServices& services_;
    std::filesystem::path folder_;
};

}  // namespace

void installInviteRequests(HostServices& services) {
    if (!services.environment().executor) return;
    const auto& home = services.environment().home;
    auto folder = home.empty() ? requests::defaultFolder() : requests::folderIn(home);
    auto& poller = services.keep(std::make_shared<InviteRequestPoller>(services, std::move(folder)));
    poller.schedule();
}

}  // namespace qm::host::services
