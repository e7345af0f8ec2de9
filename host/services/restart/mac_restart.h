// Restarting this computer for a device: the host runs as the logged-in user, so it asks
// quillmered over its control socket (one JSON line each way, the peer checked to be root) and
// turns the answer, or why there was none, into what the device is told. Also gathers the facts
// of the unattended-access checklist. Blocking calls: run them off the main executor. No state,
// no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/unattended/unattended_advice.h"

namespace qm::host {

struct RestartOutcome {
    bool ok = false;
    bool needsPassword = false;
    std::optional<std::string> reason;
    friend bool operator==(const RestartOutcome&, const RestartOutcome&) = default;
};

enum class ExchangeFailure { unavailable, denied };

namespace restart_text {
inline constexpr const char* unavailable =
    "The private network service isn't running here, and it's what restarts this computer. Turn on Private Network in "
    "Quillmere Host.";
inline constexpr const char* denied =
    "Restarting from a phone needs Quillmere Host running in an administrator\u2019s account on this computer.";
inline constexpr const char* notUnderstood = "The network service gave an answer Quillmere Host doesn't understand.";
inline constexpr const char* passwordRefused = "This computer didn't accept that password.";
}  // namespace restart_text

struct MacRestart {
    static constexpr std::chrono::seconds answerTimeout{40};
    static constexpr std::size_t maxAnswerBytes = 16383;

    // The request line {"restart":{"user":..,"password":..}} with its line feed; "password" only
    // when one is given (an empty one included).
    static std::string requestLine(const std::string& user, const std::optional<std::string>& password);
    // Asks the daemon at `socketPath`; never fails. The request (which may hold the password) and
    // the raw answer are wiped after use and never logged.
    static RestartOutcome request(const std::string& user, const std::optional<std::string>& password,
                                  const std::string& socketPath);
    // One exchange on the control socket: the answer bytes as read (line feed included), or why
    // there are none. Nothing is written unless the listening peer runs as root.
    static std::variant<std::string, ExchangeFailure> exchange(const std::string& request, const std::string& socketPath);
    // What an answer (or its absence) means for the device.
    static RestartOutcome outcome(const std::variant<std::string, ExchangeFailure>& answer);
};

// Where the readiness facts come from on this computer; tests point them elsewhere.
struct ReadinessSources {
    std::string crypttab = "/etc/crypttab";
    // Display-manager configuration files and folders of .conf files, read for automatic login.
    std::vector<std::string> gdmFiles{"/etc/gdm3/daemon.conf", "/etc/gdm3/custom.conf", "/etc/gdm/custom.conf"};
    std::vector<std::string> lightdmFiles{"/usr/share/lightdm/lightdm.conf.d", "/etc/lightdm/lightdm.conf.d",
                                          "/etc/lightdm/lightdm.conf"};
    std::vector<std::string> sddmFiles{"/usr/lib/sddm/sddm.conf.d", "/etc/sddm.conf.d", "/etc/sddm.conf"};
    std::uint16_t sshPort = 22;
    std::uint16_t screenSharingPort = 5900;
};

// The checklist's facts: the boot passphrase rule for the disk, no authenticated restart here,
// automatic login from gdm3, lightdm or sddm, power-failure start unknown, SSH and screen sharing
// by connecting to 127.0.0.1. Blocking; never fails.
unattended::UnattendedFacts readiness(bool networkService, const ReadinessSources& sources = {});

// Whether any display manager's configuration logs a user in by itself.
bool autoLoginConfigured(const ReadinessSources& sources);
// Whether a TCP connection to 127.0.0.1:port succeeds (closed at once).
bool localPortAnswers(std::uint16_t port);

}  // namespace qm::host
