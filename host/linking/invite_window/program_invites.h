// The program's "Invite a Phone" window with what it needs: the owner check (polkit, fails
// closed; the setting "ownerAuthWithoutAuthority" lets an unanswered check pass), the linked
// computers an invite can reach, and the one copied invite that leaves the clipboard once it is
// no longer outstanding. Main (GUI) thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QWidget;

namespace qm::settings {
class SettingsStore;
}
namespace qm::host::server {
class HostServer;
}

namespace qm::host::invite_window {

class InviteWindow;
class CopiedInvite;

class ProgramInvites {
public:
    using Targets = std::function<std::vector<std::pair<std::string, std::vector<std::uint8_t>>>()>;
    ProgramInvites(server::HostServer& server, const settings::SettingsStore& settings, Targets targets,
                   std::function<void(QWidget*)> rebuilt);
    ~ProgramInvites();

    // Shows the window; a window that was closed starts afresh.
    void present();
    // The host's state changed.
    void refresh();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace qm::host::invite_window
