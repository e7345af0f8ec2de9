// A headless KDE Plasma compositor for tests: KWin's virtual backend (`kwin_wayland --virtual`),
// with a private session bus, PipeWire and WirePlumber (KWin streams its screen casts there), in
// a temporary runtime folder. KWin runs from a copy of its program without the file capability
// Debian gives it (exec of a program with capabilities fails here); the copy keeps the name.
// KWin offers its own interfaces (screen cast, fake input, window list) only to programs whose
// desktop entry names them: the session writes an entry for each program the test trusts, with
// the interfaces the host's own desktop entry (host/shell/app/app.quillmere.host.desktop) names, and
// builds KDE's service cache before KWin starts. Screenshots come from KWin's own ScreenShot2
// service (through a copy of Python trusted for it the same way): its cast of the screen delivers no
// pictures on the virtual backend. Stopped, by process, when the value goes. About 2 s to start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace qm::test {

class KWinSession {
public:
    struct Options {
        int width = 1280;
        int height = 800;
        // Programs (full paths) KWin lets use the interfaces app.quillmere.host.desktop names.
        std::vector<std::string> trusted;
    };

    explicit KWinSession(Options options);
    ~KWinSession();
    KWinSession(const KWinSession&) = delete;
    KWinSession& operator=(const KWinSession&) = delete;

    // Empty when the session runs; otherwise why it could not start (for a test's skip).
    const std::string& unavailable() const { return unavailable_; }
    // NAME=value settings that put a program into the session (for "env").
    std::vector<std::string> environment() const;
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
    std::string socket() const;
    const std::string& runtimeDir() const { return runtime_; }
    std::string busAddress() const;
    std::string logFile(const std::string& name) const { return dir_.file(name + ".log"); }
    // The interfaces app.quillmere.host.desktop names for KWin.
    static std::vector<std::string> hostInterfaces();
    // The screen as KWin draws it, as a PNG (needs python3-dbus and ImageMagick); false when none
    // could be taken.
    bool screenshot(const std::string& path) const;
    // The GTK window that logs what reaches it, full screen; none when it did not map.
    std::unique_ptr<ChildProcess> startEventLog(const std::string& left = "#2050c0", const std::string& right = "");

    const int width;
    const int height;

private:
    bool startProcess(const std::string& name, const std::vector<std::string>& argv);

    TempDir dir_;
    std::string runtime_;
    std::string python_;
    std::string unavailable_;
    std::vector<std::unique_ptr<ChildProcess>> processes_;  // stopped newest first
};

}  // namespace qm::test
