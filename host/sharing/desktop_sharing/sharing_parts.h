// What the desktop-sharing model's parts share: the texts it tells viewers and the person, and
// the small helpers its sessions use. Internal to host/sharing/desktop_sharing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/sharing/desktop_sharing/desktop_sharing.h"
#include "kit/channel/secure_channel.h"
#include "kit/wire/wire_message.h"

namespace qm::host::desktop {

namespace mode = wire::msg::desktop_mode;
namespace detail = wire::msg::desktop_detail;

// Each constant from here on is a view of a string literal, which lives for the whole program, so
// a view may be kept without copying. Being inline, a constant is one object however many source
// files include this header.
inline constexpr std::string_view grantsName = "desktopSharingGrants";
inline constexpr std::string_view linkedName = "desktopLinkedIdentities";
inline constexpr std::string_view unavailable = "Desktop sharing is unavailable.";
inline constexpr std::string_view alreadyConnected = "This computer is already connected. Trying again…";
inline constexpr std::string_view connectedAgain = "Connected again.";
inline constexpr std::string_view screenRecordingOff = "Allow screen sharing on the host computer.";
inline constexpr std::string_view captureStopped = "Display capture stopped. Check that the host computer still allows screen sharing.";
inline constexpr std::string_view viewerDisconnected = "Viewer disconnected.";
inline constexpr std::string_view displayUnavailable = "The shared display became unavailable.";
inline constexpr std::string_view keptControl = "The host kept control.";
// The closing ellipsis is one character but three bytes in UTF-8, so size() counts bytes: this
// text has 28 characters and gives 30 where literals are UTF-8.
inline constexpr std::string_view offerConnecting = "Connecting to the recipient…";
inline constexpr std::string_view offerUnreachable = "The recipient could not be reached.";
inline constexpr std::string_view offerClosed = "The recipient closed the offer.";
inline constexpr std::string_view offerWaiting = "Waiting for the recipient to accept.";
inline constexpr std::string_view offerExpired = "The offer expired.";
inline constexpr std::string_view offerForgotten = "The offer was withdrawn: you forgot that computer.";
inline constexpr std::string_view offerStopped = "Sharing stopped, so the offer was withdrawn.";

// Both views are copied into strings the message owns, so a caller may pass one of the constants
// above or a view of a temporary. The channel is used without a test, so it must be live.
inline void sendState(const Channel& channel, std::string_view m, std::string_view d) {
    channel->send(wire::msg::DesktopState{std::string(m), std::string(d)});
}

// The result may be empty, and callers have to allow for that.
inline std::optional<std::string> addressOf(const channel::SecureChannel& channel) { return channel.remoteHost(); }

// The source a session's questions count against: its address, or the peer that came through
// a relay room.
inline std::string throttleKey(const channel::SecureChannel& channel) {
    // Passes the address even when it is empty, together with the peer's key, so that a session
    // without an address can still be told from others.
    return channel::DesktopPromptThrottle::key(addressOf(channel), channel.peerPublicKey());
}


}  // namespace qm::host::desktop
