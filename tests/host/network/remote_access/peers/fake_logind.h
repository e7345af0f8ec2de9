// A bus of the test's own (dbus-daemon) with a stand-in logind on it (fake_login1.py), made the
// process's system bus while the value lives. Used from the test's thread.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace qm::test {

// Call start() once and use the bus only if it returned an empty string. The bus address is
// changed for the whole process, so values that overlap must end in the reverse order of their
// starts, or the wrong address is put back.
class FakeLogind {
public:
    // Empty when the stand-in answers; otherwise why it cannot run here.
    std::string start() {
        if (!find_program("dbus-daemon")) return "needs dbus-daemon, which is not installed";
        // The Debian python3-dbus and python3-gi belong to the system's interpreter.
        const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the daemon reads it.
        std::ofstream(dir_.file("bus.conf"))
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>custom</type><listen>unix:path="
            << dir_.file("bus")
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
               "<allow receive_sender=\"*\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
        // With --nofork the daemon stays the direct child, so bus_ refers to the running daemon
        // and not to a parent that has already exited.
        bus_ = ChildProcess({"dbus-daemon", "--nofork", "--config-file=" + dir_.file("bus.conf")}, dir_.file("bus.log"));
        if (!waitFor([&] { return std::filesystem::exists(dir_.file("bus")); })) return "dbus-daemon: " + bus_.log();
        login1_ = ChildProcess({python, qm::test::sourcePath("tests/host/network/remote_access/peers/fake_login1.py"), address(),
                                dir_.file("record")},
                               dir_.file("login1.log"));
        if (!waitFor([&] { return record().find("ready") != std::string::npos; })) {
            if (login1_.log().find("ModuleNotFoundError") != std::string::npos)
                return "needs python3-dbus and python3-gi: " + login1_.log();
            return "the stand-in logind did not start: " + login1_.log();
        }
        // Copied into a string, since setenv may invalidate the pointer from getenv. The
        // environment is touched only now, so a start that failed above leaves it as it was and
        // the destructor has nothing to undo.
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address().c_str(), 1);
        installed_ = true;
        return "";
    }
    ~FakeLogind() {
        if (!installed_) return;
        // An empty previous_ means the variable was not set at all, which differs from being set
        // to an empty text.
        if (previous_) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
        else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    std::string address() const { return "unix:path=" + dir_.file("bus"); }
    // What the stand-in was asked, one line per call ("Inhibit what|who|why|mode", "closed", …).
    std::string record() const {
        // Read afresh on each call because another process writes the file; before it exists the
        // result is an empty string.
        std::ifstream in(dir_.file("record"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Makes logind announce sleep (true) or wake (false).
    bool announceSleep(bool sleeping) const {
        return run({"dbus-send", "--bus=" + address(), "--print-reply", "--dest=org.freedesktop.login1",
                    "/org/freedesktop/login1", "org.freedesktop.login1.Test.Sleep",
                    sleeping ? "boolean:true" : "boolean:false"})
                   .exit_status == 0;
    }
    bool announceShutdown(bool starting) const {
        return run({"dbus-send", "--bus=" + address(), "--print-reply", "--dest=org.freedesktop.login1",
                    "/org/freedesktop/login1", "org.freedesktop.login1.Test.Shutdown",
                    starting ? "boolean:true" : "boolean:false"})
                   .exit_status == 0;
    }
    static bool waitFor(const std::function<bool()>& done) {
        // 200 rounds of 25 ms give about five seconds, with one last look after the final pause.
        for (int i = 0; i < 200; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return done();
    }

private:
    // Declared before the children, so the folder with their socket and logs is removed after they
    // are destroyed.
    TempDir dir_;
    ChildProcess bus_, login1_;
    std::optional<std::string> previous_;
    bool installed_ = false;
};

}  // namespace qm::test
