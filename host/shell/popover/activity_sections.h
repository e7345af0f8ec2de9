// The popover's activity sections as values: which attention rows show and what they say, when
// the pairing banner and the file hint show, the permission line under a connected device and
// the line under a received file.
#pragma once

#include "kit/coding/date.h"
#include "kit/wire/permissions.h"

#include <optional>
#include <string>
#include <vector>

namespace qm::host::popover {

struct AttentionFacts {
    bool screenRecording = true;
    bool accessibility = true;
    bool streamingTestPattern = false;
    // The person stopped the sharing with the desktop's own indicator: held until allowed again.
    bool stoppedAtDesktop = false;
    bool serviceNeedsApproval = false;  // the network service waits for the user's approval
    // The hosted-relay question: the owner's answer, whether the relay was ever answered before
    // or turned off here, away access, and whether setup is complete.
    bool relayAnswered = false;
    bool relayBefore = false;
    bool relayOffHere = false;
    bool awayEnabled = false;
    bool setupComplete = false;
    // The last refused pairing: the device's name and how many seconds ago; whether pairing is open.
    std::optional<std::string> refusedName;
    double refusedSecondsAgo = 0;
    bool pairingOpen = false;
};

enum class AttentionAction { none, fix, openLoginItems, answer, allowPairing, allowSharingAgain };

struct AttentionRow {
    std::string text;
    std::optional<std::string> button;
    AttentionAction action = AttentionAction::none;
    friend bool operator==(const AttentionRow&, const AttentionRow&) = default;
};

// Up to four rows, in their fixed order.
std::vector<AttentionRow> attentionRows(const AttentionFacts& facts);

// The banner of an open pairing window shows only while nothing else needs the user.
bool showsPairingBanner(bool pairingOpen, std::size_t pendingRequests, bool sharingPaused);

// What a connected device may do, named in a fixed order and joined by " · "; console only while
// this computer allows consoles.
std::string permissionLine(const wire::DevicePermissions& flags, bool allowConsole);

// The hint about sending files shows while a phone can receive files and nothing is being sent.
bool showsFileHint(std::size_t receivingPhones, std::size_t transfers);

// When a connection started, as its row shows it: the local time of day with seconds in the
// locale's form ("3:04:05 PM", "15:04:05"), not how long ago. A second is shown once it has begun.
std::string connectionTime(const coding::Date& at);
// "Connected at 3:04:05 PM" for the spoken label of a connection time.
std::string connectedAtLabel(const std::string& time);
std::string sshDisconnectLabel(const std::string& name);
inline constexpr const char* sshSectionNote = "Through Quillmere's network to this computer's SSH login.";

// The line under a received file in the popover's "Received" section: where it went (a folder
// in the home folder written from "~", marked as a given name) and when, "Saved in ~/Downloads at
// 3:04:05 PM".
std::string receivedDetail(const std::string& folder, const coding::Date& at, const std::string& home);

// The state word on the card of a computer viewing this screen, and the help of its "Take Back".
std::string desktopCardStatus(bool control);
inline constexpr const char* takeBackHelp = "Take back the keyboard and pointer; it keeps viewing";

}  // namespace qm::host::popover
