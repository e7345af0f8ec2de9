// A private session bus with the stand-in notification service on it, for tests that check what
// the desktop is told: every Notify lands as one "app|summary|body|" line in a record file.
#pragma once

#include "tests/host/server/sessions/host_e2e_fixture.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include "tests/support/checkout_dirs.h"

namespace qm::test {

class NotificationBus {
public:
    // Starts the bus and the service; `problem` says why when either is missing (a skip).
    NotificationBus() {
        using namespace std::chrono_literals;
        if (!find_program("dbus-daemon")) {
            problem = "needs dbus-daemon, which is not installed";
            return;
        }
        std::ofstream(dir_.file("bus.conf"))
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>custom</type><listen>unix:path="
            << dir_.file("bus")
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
               "<allow receive_sender=\"*\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
        bus_ = ChildProcess({"dbus-daemon", "--nofork", "--config-file=" + dir_.file("bus.conf")}, dir_.file("bus.log"));
        for (int i = 0; i < 200 && !std::filesystem::exists(dir_.file("bus")); ++i) std::this_thread::sleep_for(25ms);
        if (!std::filesystem::exists(dir_.file("bus"))) {
            failure = "the bus did not start: " + bus_.log();
            return;
        }
        address = "unix:path=" + dir_.file("bus");
        service_ = ChildProcess({"/usr/bin/python3", qm::test::sourcePath("tests/platform/notifications/fake_notifications.py"),
                                 address, dir_.file("record")},
                                dir_.file("service.log"));
        for (int i = 0; i < 200 && record().find("ready") == std::string::npos; ++i) std::this_thread::sleep_for(25ms);
        if (record().find("ready") != std::string::npos) return;
        if (service_.log().find("ModuleNotFoundError") != std::string::npos)
            problem = "needs python3-dbus and python3-gi: " + service_.log();
        else
            failure = "the notification service did not start: " + service_.log();
    }

    // What the service was told so far.
    std::string record() const { return readAll(dir_.file("record")); }
    // Waits up to `limit` for `text` in the record.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (record().find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return record().find(text) != std::string::npos;
    }
    std::size_t count(const std::string& text) const {
        const auto all = record();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    std::string address;  // the bus, for DBUS_SESSION_BUS_ADDRESS
    std::string problem;  // set: skip
    std::string failure;  // set: fail

private:
    TempDir dir_;
    ChildProcess bus_;
    ChildProcess service_;
};

}  // namespace qm::test
