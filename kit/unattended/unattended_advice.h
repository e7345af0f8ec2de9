// The "Running on its own" checklist: facts about this computer's readiness to be used while
// nobody sits at it, turned into readiness lines (verdict, explanation, where to change it) and a
// one-line summary. Pure values and functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::unattended {

// Who allows the screen and control on a Wayland desktop, and what is allowed now.
struct WaylandAccess {
    enum class Asking {
        nobody,           // the compositor gives them to us (wlroots, KWin)
        dialogEachStart,  // the portal's dialog, remote control again at every start
        grantedHere,      // allowed once in the host's setup, and kept (GNOME)
    };
    Asking asking = Asking::nobody;
    bool screen = false;
    bool control = false;
    friend bool operator==(const WaylandAccess&, const WaylandAccess&) = default;
};

struct UnattendedFacts {
    bool networkService = false;                    // the private network starts before anyone logs in
    std::optional<bool> fileVault;                  // the disk asks for a passphrase at boot; unknown: absent
    bool authRestart = false;                       // a restart can unlock the disk on the way up
    bool autoLogin = false;
    std::optional<bool> restartAfterPowerFailure;  // unknown: absent
    bool remoteLogin = false;                       // SSH answers on this computer
    bool screenSharing = false;                     // a screen-sharing server answers on this computer
    // The screen and control on a Wayland desktop, where the desktop decides who may have them
    // (absent on an X server, which asks nobody).
    std::optional<WaylandAccess> wayland;
    friend bool operator==(const UnattendedFacts&, const UnattendedFacts&) = default;
};

struct UnattendedLine {
    enum class Status { good, caution, problem };
    std::string id;  // "network", "filevault", "autologin", "power", "ssh", "screen", "wayland"
    std::string title;
    Status status = Status::good;
    std::string detail;
    std::optional<std::string> fix;  // absent when nothing needs doing
    friend bool operator==(const UnattendedLine&, const UnattendedLine&) = default;
};

struct UnattendedAdvice {
    // Six lines in a fixed order (five when the power-failure fact is unknown), and on a Wayland
    // desktop a seventh: the screen and control with nobody at the computer.
    static std::vector<UnattendedLine> lines(const UnattendedFacts& facts);
    static std::string summary(const UnattendedFacts& facts);
};

}  // namespace qm::unattended
