/*
 * Builds the invite window on demand and keeps what has to outlive any single window: the owner
 * check, the target lookup and the copied invite. present() lends these to a new InviteWindow
 * through its environment, or just raises the window that is still visible. refresh() passes a
 * change of the host's state first to the copied invite, then to a visible window.
 */
#include "host/linking/invite_window/program_invites.h"

#include "host/linking/invite_window/invite_window.h"
#include "host/linking/owner_auth/owner_auth.h"
#include "platform/install_location/install_location.h"
#include "platform/settings/settings_store.h"

namespace qm::host::invite_window {

// The window is declared last and so destroyed first, while the owner check and the copied invite
// it points to still exist.
struct ProgramInvites::Parts {
    server::HostServer& server;
    Targets targets;
    std::function<void(QWidget*)> rebuilt;
    std::unique_ptr<owner_auth::OwnerAuth> ownerAuth;
    CopiedInvite copied;
    std::unique_ptr<InviteWindow> window;

    Parts(server::HostServer& s, Targets t, std::function<void(QWidget*)> r, std::unique_ptr<owner_auth::OwnerAuth> auth)
        : server(s), targets(std::move(t)), rebuilt(std::move(r)), ownerAuth(std::move(auth)), copied(s) {}
};

ProgramInvites::ProgramInvites(server::HostServer& server, const settings::SettingsStore& settings, Targets targets,
                               std::function<void(QWidget*)> rebuilt) {
    owner_auth::Options options;
    options.allowWithoutAuthority = settings.boolean("ownerAuthWithoutAuthority").value_or(false);
    options.passwordStatus = [] { return owner_auth::accountPasswordStatus(); };
    parts_ = std::make_unique<Parts>(server, std::move(targets), std::move(rebuilt),
                                     owner_auth::makeSystemOwnerAuth(std::move(options)));
}

ProgramInvites::~ProgramInvites() = default;

void ProgramInvites::present() {
    auto& p = *parts_;
    // A closed window is kept hidden until the next call replaces it, so no answers carry over.
    if (!p.window || !p.window->isVisible()) {
        InviteWindowEnvironment env{p.server, nullptr, {}, {}, nullptr, {}};
        env.ownerAuth = p.ownerAuth.get();
        env.targets = [&p] {
            std::vector<InviteTarget> list;
            if (p.targets)
                for (auto& [name, key] : p.targets()) list.push_back({std::move(name), std::move(key)});
            return list;
        };
        env.vpnAvailable = [] { return install::isInstalledInApplications(); };
        env.clipboard = &p.copied;
        env.rebuilt = p.rebuilt;
        p.window = std::make_unique<InviteWindow>(std::move(env));
    }
    p.window->show();
    p.window->raise();
    p.window->activateWindow();
}

void ProgramInvites::refresh() {
    auto& p = *parts_;
    // Checked even with no window open, since a copied invite can outlast the window it came from.
    p.copied.check();
    if (p.window && p.window->isVisible()) p.window->refresh();
}

}  // namespace qm::host::invite_window
