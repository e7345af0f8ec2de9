/*
 * Turns a set of facts about the computer into advice on whether it can be reached after a restart
 * with nobody there. One function gives a row per topic, in a fixed order, with a status, an
 * explanation and, where there is something to do, a remedy; the other builds those same rows and
 * boils their statuses down to one sentence. Both work only from the facts passed in and keep no
 * state, so a changed status in a row can also change the sentence.
 */
#include "kit/unattended/unattended_advice.h"

#include <algorithm>

namespace qm::unattended {

using Status = UnattendedLine::Status;

// Gives five to seven rows: network, disk, login, SSH and VNC appear whatever the facts say, while
// power and Wayland appear only when their fact is set. Problem is kept for what can leave the
// computer out of reach or the screen out of use until someone acts; a lesser gap is a caution.
std::vector<UnattendedLine> UnattendedAdvice::lines(const UnattendedFacts& f) {
    std::vector<UnattendedLine> out;
    // Off is a problem and not a caution, because the login window and SSH advice further down
    // relies on this network being up before login.
    if (f.networkService)
        out.push_back({"network", "Private network before login", Status::good,
                       "It starts with the computer, before anyone logs in, so your devices can reach this computer after a "
                       "restart.",
                       std::nullopt});
    else
        out.push_back({"network", "Private network before login", Status::problem,
                       "It's off, so after a restart nothing can reach this computer until someone logs in.",
                       "Turn on Private Network above."});

    // Three-valued: unset means the check could not tell, and has to be tested first because the
    // next branch reads the value. Unknown is a caution, so it keeps the summary from saying that
    // all is ready. Whether a restart can pass the passphrase prompt matters only once encryption
    // is known to be on: if it can, the row is a caution, since a power cut still needs a person;
    // if it can't, it is a problem.
    if (!f.fileVault)
        out.push_back({"filevault", "Disk encryption", Status::caution,
                       "Quillmere couldn't tell whether a disk asks for a passphrase at start-up (/etc/crypttab can't "
                       "be read).",
                       std::nullopt});
    else if (!*f.fileVault)
        out.push_back({"filevault", "Disk encryption", Status::good,
                       "No disk asks for a passphrase at start-up: the computer starts up all the way to the login "
                       "window by itself.",
                       std::nullopt});
    else if (f.authRestart)
        out.push_back({"filevault", "Disk encryption", Status::caution,
                       "On. Restart from your phone (Restart Computer in Quillmere) and the computer unlocks its disk "
                       "with your passphrase. After a power cut or a crash it waits at the passphrase prompt until "
                       "someone types it at the computer.",
                       "For computers that must come back by themselves, let the disk unlock without a password at "
                       "start-up (systemd-cryptenroll can bind it to the TPM)."});
    else
        out.push_back({"filevault", "Disk encryption", Status::problem,
                       "On, and this computer can't restart past the disk passphrase prompt: after any restart it "
                       "waits there until someone types the passphrase at the computer.",
                       "If it must come back by itself, let the disk unlock without a password at start-up "
                       "(systemd-cryptenroll can bind it to the TPM)."});

    // The remedy depends on the disk row. With encryption on, it points to the disk, which has to
    // unlock by itself first; with encryption off or unknown, it points to the login setting.
    if (f.autoLogin)
        out.push_back({"autologin", "Automatic login", Status::good,
                       "On: after a restart the computer logs in by itself and Quillmere Host opens.", std::nullopt});
    else
        out.push_back({"autologin", "Automatic login", Status::caution,
                       "Off: after a restart the computer stops at the login window. You can still log in there with "
                       "a VNC viewer over the private network, and SSH works; Quillmere Host starts once someone logs "
                       "in.",
                       f.fileVault.value_or(false)
                           ? "Automatic login needs a disk that unlocks without a password at start-up."
                           : "Settings \u203A Users \u203A Automatic Login (or your display manager's autologin "
                             "setting)."});

    // Unset gives no row at all, unlike the unknown disk state above, so a computer that can't
    // report this setting is not marked down for it in the summary.
    if (f.restartAfterPowerFailure) {
        if (*f.restartAfterPowerFailure)
            out.push_back({"power", "Start after a power failure", Status::good,
                           "On: the computer starts again when the power comes back.", std::nullopt});
        else
            out.push_back({"power", "Start after a power failure", Status::caution,
                           "Off: after a power cut the computer stays off until someone presses its power button.",
                           "Turn on power-on after power loss in the computer's firmware (BIOS or UEFI) settings."});
    }

    // Off is only a caution, because this is one way in among several and the computer still comes
    // back without it.
    if (f.remoteLogin)
        out.push_back({"ssh", "SSH Server", Status::good,
                       "On: SSH works even at the login window, over the private network.", std::nullopt});
    else
        out.push_back({"ssh", "SSH Server", Status::caution,
                       "Off: with nobody logged in, there's no terminal to reach.",
                       "Install and start the SSH server: sudo apt install openssh-server."});

    // The check asks whether a VNC server answers here (port 5900): named by what it is, since
    // the desktop's permission phones see the screen by is called screen sharing too.
    if (f.screenSharing)
        out.push_back({"screen", "VNC Server", Status::good,
                       "On: with nobody logged in, Quick Connect shows the login window so you can log in.",
                       std::nullopt});
    else
        out.push_back({"screen", "VNC Server", Status::caution,
                       "Off: with nobody logged in, there's no way to see the login window from your phone.",
                       "Run a VNC server on port 5900 (x11vnc, or the desktop's own screen sharing)."});

    // Absent facts leave the row out. The branches go from the strongest answer down: how the
    // desktop asks decides first, and the two separate permissions are looked at only when neither
    // of the first two cases applies.
    if (f.wayland) {
        using Asking = WaylandAccess::Asking;
        // Bound by reference to the value inside the facts, which the check above has shown to be
        // present. The last branch is reached with at least one permission missing, and the screen
        // comes first in its wording: with control allowed but the screen not, the text speaks of
        // screen sharing, and the same text serves when both are missing. Only a missing control
        // permission alone gives the "watch but not control" text.
        const auto& w = *f.wayland;
        const std::string title = "Screen and control with nobody there";
        if (w.asking == Asking::nobody)
            out.push_back({"wayland", title, Status::good,
                           "This desktop lets Quillmere Host see and control the screen without asking anyone, so "
                           "they are there after a restart.",
                           std::nullopt});
        else if (w.asking == Asking::dialogEachStart)
            out.push_back({"wayland", title, Status::caution,
                           "This desktop's portal asks someone at the computer for remote control each time Quillmere "
                           "Host starts: after a restart phones can watch the screen once it was shared, but not "
                           "control it until someone answers.",
                           "Someone at the computer answers the dialog after each start of Quillmere Host."});
        else if (w.screen && w.control)
            out.push_back({"wayland", title, Status::good,
                           "Screen sharing and remote control are allowed on this computer: after a restart a phone "
                           "sees and controls the screen with nobody at it, and GNOME's top bar shows while it does.",
                           std::nullopt});
        else
            out.push_back({"wayland", title, Status::problem,
                           w.screen ? "Remote control is not allowed yet: phones can watch the screen but not control it."
                                    : "Screen sharing is not allowed yet: phones see nothing of the screen.",
                           "Allow Screen sharing and Remote control in Quillmere Host\u2019s setup (Run Setup "
                           "Again\u2026)."});
    }
    return out;
}

// The tests run from worst to best and the first match wins, so their order is part of the
// meaning. An encrypted disk that can restart from the phone, with SSH off as well, gives the
// sentence about the power cut; the same computer without encryption gives the one about ways in
// that need setting up.
std::string UnattendedAdvice::summary(const UnattendedFacts& f) {
    // Built from the rows and not from the facts again, so the sentence can't call the computer
    // ready while a row shows a caution or a problem.
    const auto all = lines(f);
    auto any = [&](Status s) { return std::any_of(all.begin(), all.end(), [s](const auto& l) { return l.status == s; }); };
    if (any(Status::problem)) return "This computer may not come back after a restart.";
    // Encryption without a way past the prompt is a problem row and has already returned, so here
    // a restart from the phone is known to work. This has to come before the caution test: the
    // disk row is itself a caution in this case, and the general sentence would hide that a power
    // cut needs someone there.
    if (f.fileVault.value_or(false))
        return "Comes back after a restart from your phone; after a power cut it needs someone at the computer.";
    // Also reached when the disk state is unknown, since value_or(false) lets that case through
    // and its row is a caution.
    if (any(Status::caution)) return "Comes back after a restart; some ways in need setting up.";
    return "Ready to run on its own.";
}

}  // namespace qm::unattended
