// Setting up and steering screen viewing: desktop sessions of viewing computers, a phone's
// choice of source and quality, capture state, audio, screen cover and virtual displays.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/wire/kind_macros.h"
#include "kit/wire/permissions.h"
#include "kit/wire/screen_types.h"

namespace qm::wire::msg {

// A default-built request asks to view without control, in HEVC.
struct DesktopRequest {
    bool control = false;
    bool h264 = false;  // false asks for HEVC
    QM_WIRE_KIND_HEAD(DesktopRequest, "desktopRequest")
    static constexpr auto codingFields() {
        using Self = DesktopRequest;
        // The quoted names are given apart from the members, so a member can be renamed without
        // touching its coded name.
        return coding::fieldList(QM_FIELD("control", control), QM_FIELD("h264", h264));
    }
};

// Modes of a desktop session, with the details the host writes.
namespace desktop_mode {
// These are strings and not an enum: DesktopState::mode is a std::string and can also hold a word
// that is not listed here.
inline constexpr std::string_view pairing = "pairing";
inline constexpr std::string_view compare = "compare";
inline constexpr std::string_view waiting = "waiting";
inline constexpr std::string_view view = "view";
inline constexpr std::string_view control = "control";
inline constexpr std::string_view accepted = "accepted";
inline constexpr std::string_view ended = "ended";
}  // namespace desktop_mode

namespace desktop_detail {
// Full sentences for people to read, meant for DesktopState::detail; the word in mode is the one
// for code to act on.
inline constexpr std::string_view comparePrompt = "Compare the code on both computers.";
inline constexpr std::string_view waitingApproval = "Waiting for approval on the host.";
inline constexpr std::string_view enableAccessibility = "Enable Input Control on the host to control it.";
inline constexpr std::string_view controlTurnedDown = "The host turned down control. Ask again in a few minutes.";
inline constexpr std::string_view openingShared = "Opening the shared display.";
inline constexpr std::string_view tookBackControl = "The host took back control.";
inline constexpr std::string_view sharingEnded = "Sharing ended.";
inline constexpr std::string_view noDisplay = "No display is available.";
inline constexpr std::string_view notTakingRequests =
    "That computer isn't taking requests from this one right now. Try again in a few minutes.";
}  // namespace desktop_detail

// Pairs a word from desktop_mode with a sentence about it. The type does not check that the two
// belong together.
struct DesktopState {
    std::string mode;
    std::string detail;  // may be empty; always written
    QM_WIRE_KIND_HEAD(DesktopState, "desktopState")
    static constexpr auto codingFields() {
        using Self = DesktopState;
        return coding::fieldList(QM_FIELD("mode", mode), QM_FIELD("detail", detail));
    }
};

// The token is treated as a secret: it is kept out of the log text and wiped when the message is
// destroyed.
struct DesktopOffer {
    std::string token;
    std::string display;
    QM_WIRE_KIND_HEAD(DesktopOffer, "desktopOffer")
    static constexpr auto codingFields() {
        using Self = DesktopOffer;
        return coding::fieldList(QM_FIELD("token", token), QM_FIELD("display", display));
    }
    // Hides the display as well as the token.
    std::string logDescription() const;
    // Wipes this object's token only; a string copied out of the field is for its holder to wipe.
    ~DesktopOffer() { coding::wipeSecret(token); }
};

// Carries a token alone, with the same care as DesktopOffer: hidden in logs, wiped at the end.
struct DesktopRedeem {
    std::string token;
    QM_WIRE_KIND_HEAD(DesktopRedeem, "desktopRedeem")
    static constexpr auto codingFields() {
        using Self = DesktopRedeem;
        return coding::fieldList(QM_FIELD("token", token));
    }
    std::string logDescription() const;
    ~DesktopRedeem() { coding::wipeSecret(token); }
};

// Names the display by number, unlike DesktopOffer, whose display is a string.
struct SelectDisplay {
    std::uint32_t id = 0;
    QM_WIRE_KIND_HEAD(SelectDisplay, "selectDisplay")
    static constexpr auto codingFields() {
        using Self = SelectDisplay;
        return coding::fieldList(QM_FIELD("id", id));
    }
};

// Messages with a single value use this macro in place of a written-out codingFields. Its
// arguments are the type, the kind on the wire, the value's type and the member.
QM_WIRE_SINGLE_KIND(SetQuality, "setQuality", StreamQuality, quality);

// Displays and windows travel in one message, so a receiver gets both lists together; either may
// be empty.
struct Sources {
    std::vector<DisplayInfo> displays;
    std::vector<WindowInfo> windows;
    QM_WIRE_KIND_HEAD(Sources, "sources")
    static constexpr auto codingFields() {
        using Self = Sources;
        return coding::fieldList(QM_FIELD("displays", displays), QM_FIELD("windows", windows));
    }
};

QM_WIRE_SINGLE_KIND(SelectSource, "selectSource", StreamSource, source);
// The type has "Message" in its name because CaptureStatus is already the enum it carries; the
// kind on the wire goes without it.
QM_WIRE_SINGLE_KIND(CaptureStatusMessage, "captureStatus", CaptureStatus, status);

struct SetAudio {
    bool enabled = false;
    QM_WIRE_KIND_HEAD(SetAudio, "setAudio")
    static constexpr auto codingFields() {
        using Self = SetAudio;
        return coding::fieldList(QM_FIELD("enabled", enabled));
    }
};

// Zero is no usable rate or channel count, so both fields have to be set before the message is
// sent.
struct AudioFormat {
    double sampleRate = 0;
    std::int64_t channels = 0;
    QM_WIRE_KIND_HEAD(AudioFormat, "audioFormat")
    static constexpr auto codingFields() {
        using Self = AudioFormat;
        return coding::fieldList(QM_FIELD("sampleRate", sampleRate), QM_FIELD("channels", channels));
    }
};

QM_WIRE_SINGLE_KIND(CoverScreen, "coverScreen", bool, cover);

// Width and height are signed and start at 0. The type itself puts no range on them, so the code
// acting on the message cannot take a usable size for granted.
struct CreateVirtualDisplay {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool moveFrontWindow = false;
    QM_WIRE_KIND_HEAD(CreateVirtualDisplay, "createVirtualDisplay")
    static constexpr auto codingFields() {
        using Self = CreateVirtualDisplay;
        return coding::fieldList(QM_FIELD("width", width), QM_FIELD("height", height),
                                 QM_FIELD("moveFrontWindow", moveFrontWindow));
    }
};

}  // namespace qm::wire::msg
