#include "tests/support/private_bus.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qm::test {

std::string PrivateBus::start(const std::string& serviceDir) {
    if (!find_program("dbus-daemon")) return "needs dbus-daemon, which is not installed";
    std::ofstream(dir_.file("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>custom</type><listen>unix:path="
        << dir_.file("bus") << "</listen><auth>EXTERNAL</auth>"
        << (serviceDir.empty() ? "" : "<servicedir>" + serviceDir + "</servicedir>")
        << "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
           "<allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
    // The address is printed once the bus listens; its socket file is there a moment before that
    // (bound, not listening yet: a connection then is refused).
    daemon_ = ChildProcess({"dbus-daemon", "--nofork", "--print-address", "--config-file=" + dir_.file("bus.conf")},
                           dir_.file("bus.log"));
    for (int i = 0; i < 200; ++i) {
        if (daemon_.log().find("unix:path=") != std::string::npos) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "dbus-daemon did not start: " + daemon_.log();
}

}  // namespace qm::test
