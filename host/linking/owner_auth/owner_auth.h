// Asks whether the person at this computer is its owner before an invite that reaches the
// person's other computers is made: the system's authority (polkit) is asked with user
// interaction for our own action (app.quillmere.host.policy, installed with the program), so an
// authentication agent may prompt for the account's password with the action's message (polkitd
// takes no reason text from a caller that isn't root). It fails closed: without an authority that
// answers, the answer is yes only for an account that verifiably has no password, or when the
// "ownerAuthWithoutAuthority" setting allows it; otherwise no, with a message that says why.
// Runs on the main (Qt) thread; the answer comes back there, exactly once.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qm::host::owner_auth {

struct Verdict {
    bool owner = false;
    std::string message;  // why the answer is no; empty when yes or when the person declined
};

class OwnerAuth {
public:
    virtual ~OwnerAuth() = default;
    virtual void authenticate(const std::string& reason, std::function<void(Verdict)> done) = 0;
};

inline constexpr const char* actionID = "app.quillmere.host.auth-self";
inline constexpr const char* noAuthorityMessage =
    "Couldn't confirm that you own this computer: no authentication service answered.";

struct Options {
    // Yes without an authority that answers (the setting "ownerAuthWithoutAuthority").
    bool allowWithoutAuthority = false;
    // The account's password state (`passwd -S <user>`); "NP" means no password.
    std::function<std::string()> passwordStatus;
};

// polkit's CheckAuthorization on the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set).
std::unique_ptr<OwnerAuth> makeSystemOwnerAuth(Options options = {});

// The second word of `passwd -S` for the effective user, or empty when it cannot be read.
std::string accountPasswordStatus();

}  // namespace qm::host::owner_auth
