// What a paired device may do on this Mac, and the state of the screen capture it is shown.
// Plain values; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "kit/coding/json_coding.h"

namespace qm::wire {

// Seven grants. Invariant: control implies screen; every constructor and setter keeps it.
class DevicePermissions {
public:
    DevicePermissions() = default;
    DevicePermissions(bool control, bool clipboard, bool files, bool privateNetwork, bool console, bool screen, bool audio)
        : screen_(screen || control), audio_(audio), control_(control), clipboard_(clipboard), files_(files),
          privateNetwork_(privateNetwork), console_(console) {}

    static const DevicePermissions& networkOnly();

    bool screen() const { return screen_; }
    bool audio() const { return audio_; }
    bool control() const { return control_; }
    bool clipboard() const { return clipboard_; }
    bool files() const { return files_; }
    bool privateNetwork() const { return privateNetwork_; }
    bool console() const { return console_; }

    // Turning the screen off also takes control away.
    void setScreen(bool on) { screen_ = on; if (!on) control_ = false; }
    void setAudio(bool on) { audio_ = on; }
    // Giving control also gives the screen.
    void setControl(bool on) { control_ = on; if (on) screen_ = true; }
    void setClipboard(bool on) { clipboard_ = on; }
    void setFiles(bool on) { files_ = on; }
    void setPrivateNetwork(bool on) { privateNetwork_ = on; }
    void setConsole(bool on) { console_ = on; }

    bool grantsAnything() const { return screen_ || audio_ || control_ || clipboard_ || files_ || privateNetwork_ || console_; }
    bool isVPNOnly() const { return privateNetwork_ && !screen_ && !audio_ && !control_ && !clipboard_ && !files_ && !console_; }
    bool isFullAccess() const { return screen_ && audio_ && control_ && clipboard_ && files_; }

    friend bool operator==(const DevicePermissions&, const DevicePermissions&) = default;

private:
    bool screen_ = false;
    bool audio_ = false;
    bool control_ = false;
    bool clipboard_ = false;
    bool files_ = false;
    bool privateNetwork_ = false;
    bool console_ = false;
};

void describe(std::string& out, const DevicePermissions& value);

enum class CaptureStatus { preparing, ready, sourceUnavailable, permissionRequired, interrupted };

}  // namespace qm::wire

namespace qm::coding {

template <>
struct EnumNames<wire::CaptureStatus> {
    static constexpr std::array<std::string_view, 5> names{"preparing", "ready", "sourceUnavailable",
                                                           "permissionRequired", "interrupted"};
};

// Written with all seven keys. Read: control, clipboard, files, privateNetwork and console are
// required; screen and audio default to true; screen is then or-ed with control.
template <>
struct Coding<wire::DevicePermissions> {
    static void write(Writer& w, const wire::DevicePermissions& v);
    static wire::DevicePermissions read(Reader& r);
};

}  // namespace qm::coding

template <>
struct std::hash<qm::wire::DevicePermissions> {
    std::size_t operator()(const qm::wire::DevicePermissions& p) const {
        std::size_t seed = 0;
        for (bool flag : {p.screen(), p.audio(), p.control(), p.clipboard(), p.files(), p.privateNetwork(), p.console()})
            qm::coding::hashCombine(seed, flag);
        return seed;
    }
};
