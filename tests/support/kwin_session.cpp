/*
 * Starts a private desktop session step by step: folders and desktop entries first, then the bus,
 * PipeWire, WirePlumber, the service cache and at last KWin. Each step relies on the ones before
 * it, and the first one found to fail leaves its reason in `unavailable_`, which the screenshot
 * and event log methods check before doing anything. Programs join the session through wrap(),
 * which puts the session's settings in front of their command line. Sockets, logs and
 * configuration live in one temporary folder.
 */
#include "tests/support/kwin_session.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/checkout_dirs.h"
#include "tests/support/sway_session.h"

namespace qm::test {

namespace {

using namespace std::chrono_literals;

// The error_code form does not throw, so a path that cannot be examined counts as absent and the
// waits below just try again.
bool present(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

// Uses the first line that starts with the key and skips empty items, so a value of "a,b," gives a
// and b. The list is empty when the file or the line is missing.
std::vector<std::string> KWinSession::hostInterfaces() {
    std::ifstream entry(sourcePath("host/shell/app/app.quillmere.host.desktop"));
    std::string line;
    const std::string key = "X-KDE-Wayland-Interfaces=";
    while (std::getline(entry, line)) {
        if (line.rfind(key, 0) != 0) continue;
        std::vector<std::string> names;
        std::stringstream list(line.substr(key.size()));
        for (std::string name; std::getline(list, name, ',');)
            if (!name.empty()) names.push_back(name);
        return names;
    }
    return {};
}

// A failure does not throw: the constructor records why and returns early, and a test is expected
// to look at unavailable() before using the session.
KWinSession::KWinSession(Options options) : width(options.width), height(options.height) {
    for (const char* program : {"kwin_wayland", "kbuildsycoca5", "dbus-daemon", "pipewire", "wireplumber"}) {
        if (!find_program(program)) {
            unavailable_ = std::string("needs ") + program + ", which is not installed";
            return;
        }
    }
    // Has to be set before busAddress(), socket() or environment() is used, since all three build
    // on it.
    runtime_ = dir_.file("xdg");
    for (const char* sub : {"xdg", "config", "data/applications", "cache", "state", "bin"}) {
        std::filesystem::create_directories(dir_.file(sub));
        ::chmod(dir_.file(sub).c_str(), 0700);
    }
    // The copy without KWin's file capability, under its own name.
    std::error_code error;
    std::filesystem::copy_file(*find_program("kwin_wayland"), dir_.file("bin/kwin_wayland"), error);
    if (error) {
        unavailable_ = "cannot copy kwin_wayland: " + error.message();
        return;
    }
    // The screenshots' helper, for KWin's ScreenShot2 service, which knows a program by the path
    // it runs from: a copy of the interpreter of its own (Debian's entry for the interpreter
    // itself would stand for it too, without the service).
    python_ = dir_.file("bin/python-screenshots");
    std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3", error), python_, error);
    {
        // Exec must be the very path screenshot() runs, or KWin will not match the helper to this
        // entry. The inner scope closes the file, so its text is on disk before the service cache
        // is built.
        std::ofstream entry(dir_.file("data/applications/screenshots.desktop"));
        entry << "[Desktop Entry]\nType=Application\nName=Screenshots\nExec=" << python_ << "\nNoDisplay=true\n"
              << "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n";
    }
    std::string interfaces;
    for (const auto& name : hostInterfaces()) interfaces += (interfaces.empty() ? "" : ",") + name;
    int number = 0;
    for (const auto& program : options.trusted) {
        // Entries are numbered from trusted-1.desktop, so two programs with the same file name in
        // different folders do not overwrite each other.
        std::ofstream entry(dir_.file("data/applications/trusted-" + std::to_string(++number) + ".desktop"));
        entry << "[Desktop Entry]\nType=Application\nName=Trusted " << number << "\nExec=" << program
              << "\nNoDisplay=true\nX-KDE-Wayland-Interfaces=" << interfaces << "\n";
    }
    {
        // The bus listens on the address that environment() hands to clients, so both must keep
        // coming from busAddress(). The policy lets any client own names, send and listen in.
        std::ofstream conf(dir_.file("session.conf"));
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             << "<busconfig><type>session</type><listen>" << busAddress() << "</listen><auth>EXTERNAL</auth>"
             << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    // Stops what already runs, newest first so that nothing loses a service it still uses, then
    // empties the list so the destructor has nothing left to stop.
    const auto fail = [this](const std::string& why) {
        unavailable_ = why;
        for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) (*it)->stop(1s);
        processes_.clear();
    };
    // startProcess only tells that the program was launched; the socket file appearing tells that
    // it is listening. When the launch fails, the || skips the wait.
    if (!startProcess("dbus", {"dbus-daemon", "--config-file=" + dir_.file("session.conf"), "--nofork", "--nopidfile"}) ||
        !SwaySession::waitFor(10s, [&] { return present(runtime_ + "/bus"); })) {
        fail("the session bus did not start");
        return;
    }
    if (!startProcess("pipewire", {"pipewire"}) ||
        !SwaySession::waitFor(10s, [&] { return present(runtime_ + "/pipewire-0"); })) {
        fail("PipeWire did not start");
        return;
    }
    // Only the launch is checked here, as there is no socket file to wait for.
    if (!startProcess("wireplumber", {"wireplumber"})) {
        fail("WirePlumber did not start");
        return;
    }
    // KWin reads which programs it trusts from KDE's service cache.
    if (run(wrap({"kbuildsycoca5", "--noincremental"}), 30s).exit_status != 0) {
        fail("kbuildsycoca5 failed");
        return;
    }
    if (!startProcess("kwin", {dir_.file("bin/kwin_wayland"), "--virtual", "--width", std::to_string(width), "--height",
                               std::to_string(height), "--socket", "wayland-0"}) ||
        !SwaySession::waitFor(20s, [&] { return present(runtime_ + "/wayland-0"); })) {
        fail("kwin_wayland did not start headless here (see " + logFile("kwin") + ")");
        return;
    }
    // Its outputs and globals are ready a moment after the socket.
    std::this_thread::sleep_for(500ms);
}

// Runs before the members are destroyed, so the processes are stopped while their folder still
// exists.
KWinSession::~KWinSession() {
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) (*it)->stop(2s);
}

std::string KWinSession::busAddress() const { return "unix:path=" + runtime_ + "/bus"; }

std::string KWinSession::socket() const { return runtime_ + "/wayland-0"; }

std::vector<std::string> KWinSession::environment() const {
    return {"XDG_RUNTIME_DIR=" + runtime_,
            "XDG_SESSION_TYPE=wayland",
            "XDG_CURRENT_DESKTOP=KDE",
            "WAYLAND_DISPLAY=wayland-0",
            "DBUS_SESSION_BUS_ADDRESS=" + busAddress(),
            "XDG_DATA_DIRS=" + dir_.file("data") + ":/usr/local/share:/usr/share",
            "XDG_CACHE_HOME=" + dir_.file("cache"),
            "GSETTINGS_BACKEND=memory",
            "NO_AT_BRIDGE=1",
            "GTK_A11Y=none"};
}

// Uses env to unset DISPLAY, which keeps programs from reaching an X server outside the session.
// env reads NAME=value words until the first other word, so `argv` may itself begin with more
// settings, as startEventLog does with GDK_BACKEND.
std::vector<std::string> KWinSession::wrap(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{"env", "-u", "DISPLAY", "XDG_CONFIG_HOME=" + dir_.file("config"),
                                 "XDG_STATE_HOME=" + dir_.file("state")};
    // environment() returns a fresh list that lives as long as the loop, so its strings can be
    // moved out.
    for (auto& setting : environment()) out.push_back(std::move(setting));
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

bool KWinSession::startProcess(const std::string& name, const std::vector<std::string>& argv) {
    auto process = std::make_unique<ChildProcess>(wrap(argv), logFile(name));
    const bool started = process->started();
    // Kept even when it did not start, so that fail() and the destructor deal with every process
    // in the same way.
    processes_.push_back(std::move(process));
    return started;
}

// Works in two steps: the helper writes a raw .ppm beside the target, then ImageMagick converts it
// to `path`. The raw file is removed whichever step failed, and the helper's output goes to the
// screenshot log only when it fails.
bool KWinSession::screenshot(const std::string& path) const {
    if (!unavailable_.empty() || !find_program("convert")) return false;
    const auto raw = path + ".ppm";
    const auto shot = run(wrap({python_, sourcePath("tests/support/wayland/kwin_screenshot.py"), raw}), 20s);
    const bool taken = shot.exit_status == 0;
    if (!taken) std::ofstream(logFile("screenshot"), std::ios::app) << shot.output << "\n";
    // Converting needs nothing from the session, so this command runs without wrap().
    const bool converted = taken && run({"convert", raw, path}).exit_status == 0;
    std::error_code ignored;
    std::filesystem::remove(raw, ignored);
    return converted;
}

std::unique_ptr<ChildProcess> KWinSession::startEventLog(const std::string& left, const std::string& right) {
    if (!unavailable_.empty()) return nullptr;
    const auto log = logFile("event-log");
    // An old log could already contain MAPPED and end the wait below before the new window is up.
    std::filesystem::remove(log);
    auto client = std::make_unique<ChildProcess>(
        wrap({"GDK_BACKEND=wayland", "/usr/bin/python3", sourcePath("tests/support/wayland/event_log.py"), left,
              right.empty() ? left : right}),
        log);
    // MAPPED in the client's log is the sign that its window is on screen; without it in 30
    // seconds the caller gets null and must check for that.
    if (!SwaySession::waitFor(30s, [&] { return client->log().find("MAPPED") != std::string::npos; })) return nullptr;
    return client;
}

}  // namespace qm::test
