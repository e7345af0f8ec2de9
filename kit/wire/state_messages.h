// Clipboard, file transfers with resumption, the Mac's lock and restart, its system prompts,
// the frontmost application and focused text field, and a phone's network log.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/wire/kind_macros.h"
#include "kit/wire/session_types.h"

namespace qm::wire::msg {

QM_WIRE_SINGLE_KIND_SECRET(Clipboard, "clipboard", std::string, text);

struct FileStart {
    coding::Uuid id;
    std::string name;
    std::uint64_t size = 0;
    QM_WIRE_KIND_HEAD(FileStart, "fileStart")
    static constexpr auto codingFields() {
        using Self = FileStart;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("name", name), QM_FIELD("size", size));
    }
};

struct FileOffer {
    coding::Uuid id;
    std::string name;
    std::uint64_t size = 0;
    QM_WIRE_KIND_HEAD(FileOffer, "fileOffer")
    static constexpr auto codingFields() {
        using Self = FileOffer;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("name", name), QM_FIELD("size", size));
    }
};

struct FileOffset {
    coding::Uuid id;
    std::uint64_t offset = 0;
    QM_WIRE_KIND_HEAD(FileOffset, "fileOffset")
    static constexpr auto codingFields() {
        using Self = FileOffset;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("offset", offset));
    }
};

struct FileEnd {
    coding::Uuid id;
    std::vector<std::uint8_t> sha256;
    QM_WIRE_KIND_HEAD(FileEnd, "fileEnd")
    static constexpr auto codingFields() {
        using Self = FileEnd;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("sha256", sha256));
    }
};

// Success carries savedAs, failure carries error.
struct FileResult {
    coding::Uuid id;
    std::optional<std::string> savedAs;
    std::optional<std::string> error;
    QM_WIRE_KIND_HEAD(FileResult, "fileResult")
    static constexpr auto codingFields() {
        using Self = FileResult;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("savedAs", savedAs), QM_FIELD("error", error));
    }
};

namespace file_refusal {
inline constexpr std::string_view transfersOff = "File transfers are turned off for this device.";
inline constexpr std::string_view uploadInProgress = "This upload is already in progress.";
inline constexpr std::string_view offerUnavailable = "File transfer unavailable or already in progress.";
inline constexpr std::string_view noSpaceReserved = "There is no space reserved for another transfer.";
inline constexpr std::string_view idTaken = "This transfer ID already belongs to another file.";
}  // namespace file_refusal

struct FileCancel {
    coding::Uuid id;
    QM_WIRE_KIND_HEAD(FileCancel, "fileCancel")
    static constexpr auto codingFields() {
        using Self = FileCancel;
        return coding::fieldList(QM_FIELD("id", id));
    }
};

QM_WIRE_SINGLE_KIND(MacLocked, "macLocked", bool, locked);

struct Unlock {
    std::string password;
    QM_WIRE_KIND_HEAD(Unlock, "unlock")
    static constexpr auto codingFields() {
        using Self = Unlock;
        return coding::fieldList(QM_FIELD("password", password));
    }
    std::string logDescription() const;
    ~Unlock() { coding::wipeSecret(password); }
};

struct UnlockResult {
    bool ok = false;
    std::optional<std::string> reason;
    QM_WIRE_KIND_HEAD(UnlockResult, "unlockResult")
    static constexpr auto codingFields() {
        using Self = UnlockResult;
        return coding::fieldList(QM_FIELD("ok", ok), QM_FIELD("reason", reason));
    }
};

struct RestartMac {
    std::optional<std::string> password;
    QM_WIRE_KIND_HEAD(RestartMac, "restartMac")
    static constexpr auto codingFields() {
        using Self = RestartMac;
        return coding::fieldList(QM_FIELD("password", password));
    }
    std::string logDescription() const;
    ~RestartMac() { coding::wipeSecret(password); }
};

namespace lock_text {
inline constexpr std::string_view tooManyTries = "Too many tries. Wait a minute and try again.";
inline constexpr std::string_view needsAccessibility =
    "Quillmere Host can't type on the lock screen: this desktop gives it no control of the keyboard.";
inline constexpr std::string_view onlyPermanentRestart = "Only devices paired without a time limit can restart this computer.";
inline constexpr std::string_view passwordRefused = "This computer didn't accept that password.";
inline constexpr std::string_view serviceUnreachable = "Couldn't ask the network service.";
}  // namespace lock_text

struct RestartResult {
    bool ok = false;
    bool needsPassword = false;
    std::optional<std::string> reason;
    QM_WIRE_KIND_HEAD(RestartResult, "restartResult")
    static constexpr auto codingFields() {
        using Self = RestartResult;
        return coding::fieldList(QM_FIELD("ok", ok), QM_FIELD("needsPassword", needsPassword),
                                 QM_FIELD("reason", reason));
    }
};

QM_WIRE_SINGLE_KIND(Prompts, "prompts", std::vector<MacPrompt>, prompts);

struct AnswerPrompt {
    std::string id;
    std::string button;
    std::vector<std::string> fields;  // values typed into the prompt: never logged
    QM_WIRE_KIND_HEAD(AnswerPrompt, "answerPrompt")
    static constexpr auto codingFields() {
        using Self = AnswerPrompt;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("button", button), QM_FIELD("fields", fields));
    }
    std::string logDescription() const;
    ~AnswerPrompt() { coding::wipeSecret(fields); }
};

struct FrontApp {
    std::string bundleID;
    std::string name;
    QM_WIRE_KIND_HEAD(FrontApp, "frontApp")
    static constexpr auto codingFields() {
        using Self = FrontApp;
        return coding::fieldList(QM_FIELD("bundleID", bundleID), QM_FIELD("name", name));
    }
};

// The focused element's frame as fractions of the controlled display; all zero when it takes
// no text or lies outside.
struct TextFocus {
    bool editable = false;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    QM_WIRE_KIND_HEAD(TextFocus, "textFocus")
    static constexpr auto codingFields() {
        using Self = TextFocus;
        return coding::fieldList(QM_FIELD("editable", editable), QM_FIELD("x", x), QM_FIELD("y", y),
                                 QM_FIELD("width", width), QM_FIELD("height", height));
    }
};

QM_WIRE_SINGLE_KIND_LOGGED(VpnLog, "vpnLog", std::string, log);

}  // namespace qm::wire::msg
