/*
 * Builds a private desktop session from child processes in a temporary folder. The constructor
 * writes the bus configuration and then starts the session bus, PipeWire, WirePlumber, a
 * compositor and the portal in that order, since later programs connect to earlier ones. A missing
 * program or a failed start ends up as text in unavailable_, and act, startEventLog and screenshot
 * give up at once when it is set. Programs enter the session through the settings that wrap puts
 * before their argv. Readiness is judged from outside, by polling for socket files and bus names.
 * The dialog methods look at single pixels of a screenshot and answer with clicks sent through
 * act.
 */
#include "tests/support/wayland_session.h"

#include <dbus/dbus.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/checkout_dirs.h"

namespace qm::test {

namespace {

using namespace std::chrono_literals;

const std::string python = "/usr/bin/python3";  // python3-dbus and python3-gi are Debian's
constexpr const char* appIndicatorExtension = "ubuntu-appindicators@ubuntu.com";
// The tests' own extension that tells what the shell shows (shell_probe/).
constexpr const char* shellProbeExtension = "shell-probe@tests.quillmere.app";

// The error_code overload makes a path that cannot be examined count as absent instead of throwing
// in the middle of a wait.
bool exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

// `shell` holds only together with a compositor, so Options with shell on and compositor off give
// a session without either. Each early return leaves its reason in unavailable_; the checks come
// before anything is written or started.
WaylandSession::WaylandSession(Options options)
    : width(options.width), height(options.height), shell(options.shell && options.compositor) {
    // The bus, PipeWire and WirePlumber are needed in each kind of session, mutter only where it
    // runs bare, and gnome-shell and unshare only for the shell.
    for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "mutter", "gnome-shell", "unshare"}) {
        const std::string_view name = program;
        if (name == "mutter" && (!options.compositor || shell)) continue;
        if ((name == "gnome-shell" || name == "unshare") && !shell) continue;
        if (!find_program(program)) {
            unavailable_ = std::string("needs ") + program + ", which is not installed";
            return;
        }
    }
    // Without a compositor the portal's GNOME back-end cannot run: there only a portal the bus
    // starts, with back-ends of the test's own, makes sense.
    if (!options.compositor && (!options.portalActivatable || options.portalBackends.empty())) options.portal = false;
    // These are looked up by full path because programs in /usr/libexec are not on the usual
    // search path.
    if (options.portal && (!exists("/usr/libexec/xdg-desktop-portal") ||
                           !exists("/usr/libexec/xdg-desktop-portal-gnome") ||
                           !exists("/usr/libexec/xdg-permission-store"))) {
        unavailable_ = "needs xdg-desktop-portal and xdg-desktop-portal-gnome, which are not installed";
        return;
    }
    if (shell) {
        if (::geteuid() != 0) {
            unavailable_ = "GNOME Shell needs a private /run/systemd here, which needs root";
            return;
        }
        if (!exists(std::string("/usr/share/gnome-shell/extensions/") + appIndicatorExtension)) {
            unavailable_ = "needs gnome-shell-extension-appindicator, which is not installed";
            return;
        }
    }
    // This becomes XDG_RUNTIME_DIR: the sockets "bus", "pipewire-0" and "wayland-0" that the waits
    // below look for appear in it. A runtime folder is meant to be its owner's alone, hence the
    // mode 0700.
    runtime_ = dir_.file("xdg");
    for (const char* sub : {"xdg", "config", "data", "cache", "state", "services"}) {
        std::filesystem::create_directories(dir_.file(sub));
        ::chmod(dir_.file(sub).c_str(), 0700);
    }
    // A bus that starts nothing by itself: GTK and the portal would otherwise activate the
    // accessibility bus, document portals and more.
    {
        // The block closes the stream, so the file is complete on disk before dbus-daemon reads
        // it. The services folder it names stays empty unless portalActivatable fills it further
        // down.
        std::ofstream conf(dir_.file("session.conf"));
        // The policy lets any client own any name and send to any other, so the programs can claim
        // their names without policy files of their own.
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             << "<busconfig><type>session</type><listen>" << busAddress() << "</listen><auth>EXTERNAL</auth>"
             << "<servicedir>" << dir_.file("services") << "</servicedir>"
             << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    // Stops what has been started so far, newest first, so that a program goes before the bus it
    // talks to. It cannot end the constructor itself: each caller has to return right after it.
    const auto fail = [this](const std::string& why) {
        unavailable_ = why;
        for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) (*it)->stop(1s);
        processes_.clear();
    };
    // A started process does not yet listen, so the socket file is awaited too. --nofork keeps the
    // daemon in the child that processes_ holds; a daemon that forked away could not be stopped
    // through it.
    if (!startProcess("dbus", {"dbus-daemon", "--config-file=" + dir_.file("session.conf"), "--nofork", "--nopidfile"}) ||
        !waitFor("the session bus", 10s, [&] { return exists(runtime_ + "/bus"); }))
        { fail("the session bus did not start"); return; }
    // Without a session manager PipeWire never links a screen cast: no frame would come.
    if (!startProcess("pipewire", {"pipewire"}) ||
        !waitFor("PipeWire", 10s, [&] { return exists(runtime_ + "/pipewire-0"); }))
        { fail("PipeWire did not start"); return; }
    // Only the start is checked here: WirePlumber is not waited for.
    if (!startProcess("wireplumber", {"wireplumber"})) { fail("WirePlumber did not start"); return; }
    // With 1280, 720 and refresh 0 this gives "1280x720"; with refresh 30 it gives "1280x720@30".
    const std::string size = std::to_string(width) + "x" + std::to_string(height) +
                             (options.refresh > 0 ? "@" + std::to_string(options.refresh) : std::string());
    if (shell && !startShell(size)) {
        // The end of the log goes into the reason, as the folder with the log is temporary: of
        // 4000 characters the last 1500 are kept, from position 2500 on; a shorter log is kept
        // whole.
        std::ifstream log(logFile("gnome-shell"));
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        fail("GNOME Shell did not start headless here: " + text.substr(text.size() > 1500 ? text.size() - 1500 : 0));
        return;
    }
    // The Wayland socket alone is not enough: remote input and screen casts are reached over the
    // bus, so both Mutter names must be owned as well.
    if (options.compositor && !shell &&
        (!startProcess("mutter", {"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", size}) ||
         !waitFor("mutter", 20s, [&] {
             return exists(runtime_ + "/wayland-0") && nameOwned("org.gnome.Mutter.RemoteDesktop") &&
                    nameOwned("org.gnome.Mutter.ScreenCast");
         })))
        { fail("mutter did not start headless here (see " + logFile("mutter") + ")"); return; }
    if (!options.portal) return;
    // The portal's own settings begin as a copy of the back-end's, so that the folder added below
    // reaches only xdg-desktop-portal.
    std::vector<std::string> gnome = {"XDG_CURRENT_DESKTOP=GNOME", "GDK_BACKEND=wayland"};
    std::vector<std::string> portalSettings = gnome;
    if (!options.portalBackends.empty()) {
        const auto folder = dir_.file("portals");
        std::filesystem::create_directories(folder);
        // Each temporary stream is closed at the end of its statement, so the back-end files are
        // complete before any portal can read them.
        for (const auto& [name, content] : options.portalBackends) std::ofstream(folder + "/" + name) << content;
        portalSettings.push_back("XDG_DESKTOP_PORTAL_DIR=" + folder);
    }
    if (options.portalActivatable) {
        // What the session's bus may start, with the settings a desktop session gives them; the
        // bus reads the folder again when it changes.
        const auto service = [&](const std::string& name, const std::vector<std::string>& settings,
                                 const std::string& program) {
            // The settings travel on the Exec line through env, for example "Exec=/usr/bin/env
            // XDG_CURRENT_DESKTOP=GNOME GDK_BACKEND=wayland
            // /usr/libexec/xdg-desktop-portal-gnome". Nothing is quoted, so neither a setting nor
            // a program may contain a space. The rest of the session's settings comes from the bus
            // itself, which was started through wrap and hands its environment on.
            std::ofstream file(dir_.file("services") + "/" + name + ".service");
            file << "[D-BUS Service]\nName=" << name << "\nExec=/usr/bin/env";
            for (const auto& setting : settings) file << " " << setting;
            file << " " << program << "\n";
        };
        service("org.freedesktop.impl.portal.PermissionStore", {}, "/usr/libexec/xdg-permission-store");
        service("org.freedesktop.impl.portal.desktop.gnome", gnome, "/usr/libexec/xdg-desktop-portal-gnome");
        service("org.freedesktop.portal.Desktop", portalSettings, "/usr/libexec/xdg-desktop-portal");
        // Programs the bus starts never enter processes_, so the destructor has to find them by
        // these names.
        activated_ = {"org.freedesktop.portal.Desktop", "org.freedesktop.impl.portal.desktop.gnome",
                      "org.freedesktop.impl.portal.PermissionStore"};
        return;
    }
    // With no service files in the bus's folder nothing starts on demand, so the permission store
    // and the back-end must run before the portal that uses them.
    if (!startProcess("permission-store", {"/usr/libexec/xdg-permission-store"}, gnome) ||
        !startProcess("portal-gnome", {"/usr/libexec/xdg-desktop-portal-gnome"}, gnome) ||
        !waitFor("the GNOME portal", 10s, [&] { return nameOwned("org.freedesktop.impl.portal.desktop.gnome"); }))
        { fail("xdg-desktop-portal-gnome did not start"); return; }
    // It exports its interfaces a moment after taking its name; the portal reads them at start.
    std::this_thread::sleep_for(1s);
    if (!startProcess("portal", {"/usr/libexec/xdg-desktop-portal"}, portalSettings) ||
        !waitFor("the portal", 10s, [&] { return nameOwned("org.freedesktop.portal.Desktop"); }))
        { fail("xdg-desktop-portal did not start"); return; }
}

// Needs the session bus and PipeWire running. On failure it only returns false; stopping what it
// started is left to the constructor's `fail`.
bool WaylandSession::startShell(const std::string& size) {
    // Its settings in a key file: the AppIndicator extension and the tests' probe on, no welcome
    // tour.
    const auto settings = dir_.file("config") + "/glib-2.0/settings";
    // This is where GLib's keyfile backend looks below XDG_CONFIG_HOME; environment() selects that
    // backend when `shell` is set. The file has to exist before the shell starts, or the
    // extensions would not be enabled.
    std::filesystem::create_directories(settings);
    std::ofstream(settings + "/keyfile") << "[org/gnome/shell]\nenabled-extensions=['" << appIndicatorExtension
                                         << "', '" << shellProbeExtension
                                         << "']\nwelcome-dialog-last-shown-version='999'\n";
    // GNOME Shell finds a user's extensions below XDG_DATA_HOME, each in a folder named after its
    // identifier, so the link carries the identifier and not the source folder's name.
    const auto extensions = dir_.file("data") + "/gnome-shell/extensions";
    std::filesystem::create_directories(extensions);
    std::filesystem::create_directory_symlink(sourcePath("tests/support/wayland/shell_probe"),
                                              extensions + "/" + shellProbeExtension);
    // A system bus of its own, with nothing on it: the shell asks it for logind, UPower and more.
    {
        // environment() names this bus whenever `shell` is set, so the programs started earlier
        // already carry its address although the socket only appears now.
        std::ofstream conf(dir_.file("system.conf"));
        conf << "<busconfig><type>system</type><listen>unix:path=" << dir_.file("system_bus") << "</listen>"
             << "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    if (!startProcess("system-bus", {"dbus-daemon", "--config-file=" + dir_.file("system.conf"), "--nofork", "--nopidfile"}) ||
        !waitFor("the system bus", 10s, [&] { return exists(dir_.file("system_bus")); }))
        return false;
    // An empty /run/systemd of its own: the shell would otherwise take the machine's for a logind
    // it cannot reach on its bus, and wait for it.
    const bool started = startProcess("gnome-shell", {"unshare", "-m", "sh", "-c",
                                                      "mount -t tmpfs tmpfs /run/systemd && exec gnome-shell "
                                                      "--headless --wayland --no-x11 --virtual-monitor " + size});
    // startProcess adds its process even when the start failed, so the last entry is the shell's
    // in either case. unshare, sh and gnome-shell replace one another by exec, so its pid is that
    // of the shell itself.
    shellProcess_ = processes_.back().get();
    return started &&
           waitFor("GNOME Shell", 40s, [&] {
               return exists(runtime_ + "/wayland-0") && nameOwned("org.gnome.Shell") &&
                      nameOwned("org.gnome.Mutter.ScreenCast");
           });
}

// The owners of activated names must be asked for first, while the session bus still runs to
// answer. A service that was never called has no owner and yields 0, which must not reach kill:
// pid 0 would signal the test's own process group. For the shell the negative pid addresses its
// whole process group.
WaylandSession::~WaylandSession() {
    // What the bus started goes first, by the process that owns each name (its children are
    // the session bus's, not ours).
    for (const auto& name : activated_)
        if (const pid_t pid = nameOwnerProcess(name); pid > 0) ::kill(pid, SIGTERM);
    // Headless GNOME Shell 43 crashes when asked to stop (SIGTERM): it is ended outright, its
    // crash being no test's.
    if (shell && shellProcess_ && shellProcess_->pid() > 0) ::kill(-shellProcess_->pid(), SIGKILL);
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) (*it)->stop(2s);
}

// The bus's configuration and its clients both take the address from here, so the two cannot
// differ.
std::string WaylandSession::busAddress() const { return "unix:path=" + runtime_ + "/bus"; }

// The memory backend keeps GSettings from reading or storing anything on disk, while the shell
// needs the key file that startShell writes. The last two settings keep GTK from looking for an
// accessibility bus. Without the shell XDG_CURRENT_DESKTOP is not set here; the portal programs
// get it from the constructor.
std::vector<std::string> WaylandSession::environment() const {
    std::vector<std::string> settings{"XDG_RUNTIME_DIR=" + runtime_,
                                      "XDG_SESSION_TYPE=wayland",
                                      "WAYLAND_DISPLAY=wayland-0",
                                      "DBUS_SESSION_BUS_ADDRESS=" + busAddress(),
                                      shell ? "GSETTINGS_BACKEND=keyfile" : "GSETTINGS_BACKEND=memory",
                                      "NO_AT_BRIDGE=1",
                                      "GTK_A11Y=none"};
    if (shell) {
        settings.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_.file("system_bus"));
        settings.push_back("XDG_CURRENT_DESKTOP=GNOME");
    }
    return settings;
}

// env wants its options first, then the settings, then the command, so the order matters. Dropping
// DISPLAY keeps a program from falling back to an X server outside the session. The four XDG
// folders are set only here: a program given just environment() keeps the configuration and data
// folders it had.
std::vector<std::string> WaylandSession::wrap(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{"env", "-u", "DISPLAY", "XDG_CONFIG_HOME=" + dir_.file("config"),
                                 "XDG_DATA_HOME=" + dir_.file("data"), "XDG_CACHE_HOME=" + dir_.file("cache"),
                                 "XDG_STATE_HOME=" + dir_.file("state")};
    for (auto& setting : environment()) out.push_back(std::move(setting));
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

bool WaylandSession::startProcess(const std::string& name, const std::vector<std::string>& argv,
                                  const std::vector<std::string>& extra) {
    // wrap({}) yields the env prefix without a command, so `extra` can add further settings before
    // argv; for a name set twice env keeps the later value.
    auto command = wrap({});
    command.insert(command.end(), extra.begin(), extra.end());
    command.insert(command.end(), argv.begin(), argv.end());
    auto process = std::make_unique<ChildProcess>(command, logFile(name));
    const bool started = process->started();
    // Kept even when it did not start, so that `fail` and startShell can rely on the entry being
    // there.
    processes_.push_back(std::move(process));
    return started;
}

// The text only labels the wait at the call. `ready` runs about every 50 ms and is never
// interrupted, so a slow check can overrun the limit. The check after the loop catches a state
// reached during the last sleep, and gives one look even with a limit of 0.
bool WaylandSession::waitFor(const std::string&, std::chrono::milliseconds limit, const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return ready();
}

namespace {

// Runs `use` on a connection of its own to the bus at `address`, once it is registered there;
// false when it could not be made.
bool onBus(const std::string& address, const std::function<void(DBusConnection*, DBusError&)>& use) {
    // A private connection may be closed here, which libdbus forbids for a shared one. Registering
    // comes before `use` because the bus accepts no other call from a client until then. `error`
    // is shared with `use` and freed here, so callbacks need not clear it.
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    const bool made = connection && dbus_bus_register(connection, &error);
    if (made) use(connection, error);
    if (connection) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
    dbus_error_free(&error);
    return made;
}

// The reply to a method call without arguments or with one text, waited for at most `limit`
// ms; null when none came (the caller unrefs it).
DBusMessage* ask(DBusConnection* connection, DBusError& error, const char* service, const char* path,
                 const char* interface, const char* method, const char* argument, int limit) {
    DBusMessage* call = dbus_message_new_method_call(service, path, interface, method);
    // libdbus takes the address of the char pointer for a string, not the pointer itself.
    if (argument) dbus_message_append_args(call, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, limit, &error);
    dbus_message_unref(call);
    return reply;
}

}  // namespace

// False also when the bus cannot be reached, so it can be polled while things are still starting.
// Asking for an owner does not make the bus start the service.
bool WaylandSession::nameOwned(const std::string& name) const {
    bool owned = false;
    onBus(busAddress(), [&](DBusConnection* connection, DBusError& error) {
        owned = dbus_bus_name_has_owner(connection, name.c_str(), &error);
    });
    return owned;
}

std::string WaylandSession::shellState() const {
    std::string state;
    onBus(busAddress(), [&](DBusConnection* connection, DBusError& error) {
        if (DBusMessage* reply = ask(connection, error, "app.quillmere.test.ShellProbe", "/app/quillmere/test/ShellProbe",
                                     "app.quillmere.test.ShellProbe", "State", nullptr, 5000)) {
            const char* text = nullptr;
            // `text` points into the reply, so it is copied before the reply is released.
            if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) && text) state = text;
            dbus_message_unref(reply);
        }
    });
    return state;
}

// The question goes to the bus daemon itself, which knows the process behind each connection. For
// a name without an owner it answers with an error, `ask` gives null and the result stays 0.
pid_t WaylandSession::nameOwnerProcess(const std::string& name) const {
    pid_t pid = 0;
    onBus(busAddress(), [&](DBusConnection* connection, DBusError& error) {
        if (DBusMessage* reply = ask(connection, error, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetConnectionUnixProcessID", name.c_str(), 2000)) {
            dbus_uint32_t value = 0;
            if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID)) pid = pid_t(value);
            dbus_message_unref(reply);
        }
    });
    return pid;
}

// All steps go to one run of the script as its arguments, and that run has 30 s for the lot.
bool WaylandSession::act(const std::vector<std::string>& steps) {
    if (!unavailable_.empty()) return false;
    auto command = wrap({python, sourcePath("tests/support/wayland/mutter_input.py")});
    command.insert(command.end(), steps.begin(), steps.end());
    return run(command, 30s).exit_status == 0;
}

// The window belongs to the caller and is not in processes_, so the destructor does not stop it.
// With `right` empty both halves get the left colour.
std::unique_ptr<ChildProcess> WaylandSession::startEventLog(const std::string& left, const std::string& right) {
    if (!unavailable_.empty()) return nullptr;
    const auto log = logFile("event-log");
    // A log left by an earlier window would already contain "MAPPED" and end the wait before the
    // new one is up.
    std::filesystem::remove(log);
    auto client = std::make_unique<ChildProcess>(
        wrap({python, sourcePath("tests/support/wayland/event_log.py"), left, right.empty() ? left : right}), log);
    if (!waitFor("the event log", 30s, [&] { return client->log().find("MAPPED") != std::string::npos; }))
        return nullptr;
    return client;
}

}  // namespace qm::test

namespace qm::test {

using namespace std::chrono_literals;

// The 7 is the length of "ENTRY '". For "ENTRY 'ab'\n" the end is found at 9, so 9 - 0 - 7 = 2
// characters are taken from 7 on: "ab". Searching for the quote together with the line end lets
// the text hold quotes itself, and a last line still being written gives an empty result.
std::string WaylandSession::typedText(const std::string& eventLog) {
    const auto at = eventLog.rfind("ENTRY '");
    if (at == std::string::npos) return {};
    const auto end = eventLog.find("'\n", at + 7);
    return end == std::string::npos ? std::string() : eventLog.substr(at + 7, end - at - 7);
}

bool WaylandSession::screenshot(const std::string& path) {
    if (!unavailable_.empty() || !find_program("gst-launch-1.0")) return false;
    return run(wrap({python, sourcePath("tests/support/wayland/screenshot.py"), path}), 30s).exit_status == 0;
}

std::optional<std::array<int, 3>> WaylandSession::pixel(const std::string& png, int x, int y) const {
    const auto text =
        run({"convert", png, "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"}).output;
    // "0,0: (250,250,250,255)  #FAFAFAFF  ..."
    const auto open = text.find(": (");
    if (open == std::string::npos) return std::nullopt;
    std::array<int, 3> rgb{};
    // The 3 skips ": (", so the sample line gives 250, 250, 250 and its alpha is ignored. Output
    // in which three whole numbers do not follow one another counts as unreadable.
    if (std::sscanf(text.c_str() + open + 3, "%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]) != 3) return std::nullopt;
    return rgb;
}

// Where the GNOME portal's dialogs (xdg-desktop-portal-gnome 43) put their parts on the screen,
// relative to its middle; the colours are GNOME's (Adwaita).
namespace {
constexpr std::array<int, 3> dialogBody{250, 250, 250}, shareEnabled{53, 132, 228}, switchOff{225, 225, 225};
// Allows each channel to differ by 6, so 244 to 255 pass for 250, while the switch's 225 stays
// clearly apart from the body's 250. A pixel that could not be read matches nothing.
bool same(const std::optional<std::array<int, 3>>& got, const std::array<int, 3>& want) {
    if (!got) return false;
    for (int i = 0; i < 3; ++i)
        if (std::abs((*got)[i] - want[i]) > 6) return false;
    return true;
}
}  // namespace

// Each check takes a new screenshot and reads one point of the dialog's body, at 395,480 on a
// 1280x720 screen; answerDialog tests the same point.
bool WaylandSession::waitForDialog(std::chrono::milliseconds limit) {
    const auto shot = dir_.file("dialog.png");
    return waitFor("the portal's dialog", limit, [&] {
        return screenshot(shot) && same(pixel(shot, width / 2 - 245, height / 2 + 120), dialogBody);
    });
}

// Each round takes a screenshot, makes at most one step and looks again, so a click is judged by
// what it changed on the screen. At 1280x720 Share lies at 852,232, the monitor row at 640,385 and
// the switch at 830,432.
bool WaylandSession::answerDialog(bool allowRemoteInteraction, std::chrono::milliseconds limit) {
    const int cx = width / 2, cy = height / 2;
    const std::string share = "click:" + std::to_string(cx + 212) + "," + std::to_string(cy - 128);
    // The screen cast's monitor row; the remote desktop's comes chosen, with the switch below it.
    const std::string monitor = "click:" + std::to_string(cx) + "," + std::to_string(cy + 25);
    const std::string interaction = "click:" + std::to_string(cx + 190) + "," + std::to_string(cy + 72);
    const auto shot = dir_.file("dialog.png");
    bool shared = false;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (!screenshot(shot)) continue;
        // A missing dialog means two things: before a click on Share it has not appeared yet,
        // after one it has been answered.
        if (!same(pixel(shot, cx - 245, cy + 120), dialogBody)) {
            if (shared) return true;  // answered
            std::this_thread::sleep_for(200ms);
            continue;
        }
        // The switch comes before Share, because a click on Share ends the dialog and the
        // permission could no longer be given.
        if (allowRemoteInteraction && same(pixel(shot, cx + 202, cy + 72), switchOff)) {
            act({interaction});
        } else if (!same(pixel(shot, cx + 212, cy - 128), shareEnabled)) {
            // Share is not in its enabled colour yet, so a monitor has to be chosen. In the remote
            // desktop's dialog one is chosen already, and the next round simply looks again.
            if (!allowRemoteInteraction) act({monitor});
        } else {
            // Once a click has gone through, `shared` stays true even if a repeated click fails.
            shared = act({share}) || shared;
        }
    }
    return false;
}

}  // namespace qm::test
