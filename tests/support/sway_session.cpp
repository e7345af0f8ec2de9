/*
 * Brings up a private headless desktop for a test in one constructor, in a fixed order: check
 * programs, choose the user, lay out folders and configuration, start sway, find its sockets, then
 * start a D-Bus daemon. A step that fails stores its reason in unavailable_ and returns, so the
 * object still exists and its methods give empty results. Sway and the test's programs have
 * separate runtime folders, and environment() bridges them with full socket paths. The helpers run
 * short-lived tools against those sockets.
 */
#include "tests/support/sway_session.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/checkout_dirs.h"

namespace qm::test {

namespace {

using namespace std::chrono_literals;

const std::string testUser = "quillmere-tests";

}  // namespace

// The limit bounds the polling, not the time one call of ready() takes. The last look after the
// deadline catches a condition that came true during the final sleep and lets a zero limit test
// once. With 120 ms and a quick check, the looks come at about 0, 50, 100 and 150 ms.
bool SwaySession::waitFor(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return ready();
}

SwaySession::SwaySession(Options options) : width(options.width), height(options.height) {
    for (const char* program : {"sway", "swaymsg", "dbus-daemon"}) {
        if (!find_program(program)) {
            unavailable_ = std::string("needs ") + program + ", which is not installed";
            return;
        }
    }
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    std::vector<std::string> asUser;
    if (running_as_root()) {
        const passwd* user = ::getpwnam(testUser.c_str());
        if (!user) {
            unavailable_ = "sway refuses root and there is no user " + testUser + " to run it as (scripts/bootstrap makes it)";
            return;
        }
        // getpwnam returns static storage that a later lookup may overwrite, so the numbers are
        // copied out at once.
        uid = user->pw_uid;
        gid = user->pw_gid;
        if (!find_program("setpriv")) {
            unavailable_ = "needs setpriv to run sway as " + testUser;
            return;
        }
        // setpriv, env and sway replace one another by exec, so the child's pid ends up being
        // sway's own and stop() signals it directly. Run by anyone but root, this prefix stays
        // empty.
        asUser = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"};
        // The user passes through the test's folder to its own.
        ::chmod(dir_.path().c_str(), 0711);
    }
    userRuntime_ = dir_.file("sway");
    runtime_ = dir_.file("xdg");
    for (const auto& folder : {userRuntime_, runtime_, dir_.file("config"), dir_.file("data"), dir_.file("cache"),
                               dir_.file("state")}) {
        // The mode is set explicitly because create_directories follows the umask, while a runtime
        // folder has to be closed to other users.
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
    }
    [[maybe_unused]] const int owned = ::chown(userRuntime_.c_str(), uid, gid);
    const std::string config = userRuntime_ + "/config";
    {
        // The inner scope closes the stream, so the whole text is written before sway reads it.
        // The caller's lines come after the fixed ones.
        std::ofstream out(config);
        out << "output HEADLESS-1 resolution " << width << "x" << height << " position 0 0\n"
            << "xwayland disable\n";
        for (const auto& line : options.config) out << line << "\n";
    }
    [[maybe_unused]] const int configOwned = ::chown(config.c_str(), uid, gid);
    {
        // The daemon listens on the same busAddress() that environment() hands to clients, so both
        // sides agree on the socket.
        std::ofstream conf(dir_.file("session.conf"));
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             << "<busconfig><type>session</type><listen>" << busAddress() << "</listen><auth>EXTERNAL</auth>"
             << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    // Used once children may exist: they are stopped and reaped before the constructor returns.
    // The logs named in the reasons stay until dir_ goes.
    const auto fail = [this](const std::string& why) {
        unavailable_ = why;
        for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) (*it)->stop(1s);
        processes_.clear();
    };
    std::vector<std::string> sway = asUser;
    // env -i gives sway nothing but these settings, so a developer's own desktop variables can't
    // reach it. The pixman renderer draws on the CPU and needs no graphics device.
    sway.insert(sway.end(), {"env", "-i", "HOME=" + userRuntime_, "XDG_RUNTIME_DIR=" + userRuntime_,
                             "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
                             "WLR_RENDERER=pixman", "sway", "-c", config});
    processes_.push_back(std::make_unique<ChildProcess>(sway, logFile("sway")));
    // sway names its socket wayland-1 (or the next free one) and its command socket sway-ipc.*.
    if (!processes_.back()->started() || !waitFor(10s, [&] {
            for (const auto& entry : std::filesystem::directory_iterator(userRuntime_)) {
                const auto name = entry.path().filename().string();
                // The lock file shares the socket's prefix: wayland-1 is taken, wayland-1.lock is
                // not. Both results live in members, so the two sockets may turn up in different
                // passes.
                if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos) socket_ = entry.path();
                if (name.rfind("sway-ipc.", 0) == 0) swaySocket_ = entry.path();
            }
            return !socket_.empty() && !swaySocket_.empty();
        })) {
        fail("sway did not start headless here (see " + logFile("sway") + ")");
        return;
    }
    // A socket file can be there before anyone serves it. nop changes nothing but needs an answer,
    // so its success shows that sway handles commands.
    if (!waitFor(10s, [&] { return command("nop").has_value(); })) {
        fail("sway does not answer its commands (see " + logFile("sway") + ")");
        return;
    }
    // --nofork keeps the daemon a direct child, which stop() can signal and reap.
    auto bus = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + dir_.file("session.conf"), "--nofork", "--nopidfile"},
        logFile("dbus"));
    processes_.push_back(std::move(bus));
    if (!waitFor(10s, [&] { return std::filesystem::exists(runtime_ + "/bus"); })) {
        fail("the session bus did not start");
        return;
    }
}

// processes_ is also declared after dir_, so the children are gone before the folder with their
// sockets and logs is removed.
SwaySession::~SwaySession() {
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) (*it)->stop(2s);
}

std::string SwaySession::busAddress() const { return "unix:path=" + runtime_ + "/bus"; }

std::string SwaySession::socket() const { return socket_; }

// WAYLAND_DISPLAY holds an absolute path, which libwayland uses as it stands instead of joining it
// to XDG_RUNTIME_DIR. That lets clients keep a runtime folder other than sway's.
std::vector<std::string> SwaySession::environment() const {
    return {"XDG_RUNTIME_DIR=" + runtime_,
            "XDG_SESSION_TYPE=wayland",
            "XDG_CURRENT_DESKTOP=sway",
            "WAYLAND_DISPLAY=" + socket_,
            "SWAYSOCK=" + swaySocket_,
            "DBUS_SESSION_BUS_ADDRESS=" + busAddress(),
            "GSETTINGS_BACKEND=memory",
            "NO_AT_BRIDGE=1",
            "GTK_A11Y=none"};
}

// Dropping DISPLAY keeps toolkits from falling back to an X server; other inherited variables
// remain. env also reads NAME=value words at the front of argv as settings, which startEventLog()
// uses for GDK_BACKEND.
std::vector<std::string> SwaySession::wrap(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{"env", "-u", "DISPLAY", "XDG_CONFIG_HOME=" + dir_.file("config"),
                                 "XDG_DATA_HOME=" + dir_.file("data"), "XDG_CACHE_HOME=" + dir_.file("cache"),
                                 "XDG_STATE_HOME=" + dir_.file("state")};
    for (auto& setting : environment()) out.push_back(std::move(setting));
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::optional<std::string> SwaySession::command(const std::string& text) const {
    if (swaySocket_.empty()) return std::nullopt;
    auto result = run({"swaymsg", "-s", swaySocket_, text}, 10s);
    if (result.exit_status != 0) return std::nullopt;
    return result.output;
}

std::string SwaySession::tree() const {
    if (swaySocket_.empty()) return {};
    return run({"swaymsg", "-s", swaySocket_, "-r", "-t", "get_tree"}, 10s).output;
}

bool SwaySession::type(const std::string& text) const {
    // wtype is not among the programs the constructor asks for, so its absence fails this call
    // alone and not the session.
    if (!unavailable_.empty() || !find_program("wtype")) return false;
    return run(wrap({"wtype", text}), 10s).exit_status == 0;
}

bool SwaySession::screenshot(const std::string& path) const {
    if (!unavailable_.empty() || !find_program("grim")) return false;
    return run(wrap({"grim", path}), 20s).exit_status == 0;
}

std::unique_ptr<ChildProcess> SwaySession::startEventLog(const std::string& left, const std::string& right) {
    if (!unavailable_.empty()) return nullptr;
    const auto log = logFile("event-log");
    // ChildProcess appends to its log, so a MAPPED line from an earlier client would end the wait
    // below too soon.
    std::filesystem::remove(log);
    auto client = std::make_unique<ChildProcess>(
        wrap({"GDK_BACKEND=wayland", "/usr/bin/python3", sourcePath("tests/support/wayland/event_log.py"), left,
              right.empty() ? left : right}),
        log);
    // On a timeout the unique_ptr stops the client as it goes. On success the caller owns it;
    // processes_ does not hold it.
    if (!waitFor(30s, [&] { return client->log().find("MAPPED") != std::string::npos; })) return nullptr;
    return client;
}

}  // namespace qm::test
