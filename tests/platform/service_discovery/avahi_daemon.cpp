/*
 * Brings up a test network in steps that build on each other: a D-Bus daemon on a socket in a
 * temporary folder, then two linked namespaces, then avahi-daemon in the first of them. The
 * constructor stops at the first step that fails and leaves the reason in `unavailable`, which
 * stays empty once avahi-browse has got through to the daemon. Callers look at that string before
 * they use run().
 */
#include "tests/platform/service_discovery/avahi_daemon.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace qm::test {

namespace {
// Moves on with each fixture that gets as far as its namespaces, so that fixtures following one
// another in a process get different subnets.
int counter = 0;
}

AvahiDaemon::AvahiDaemon() {
    if (!running_as_root()) {
        unavailable = "needs root for namespaces and avahi-daemon";
        return;
    }
    for (const char* program : {"dbus-daemon", "avahi-daemon", "avahi-browse", "unshare"}) {
        if (!find_program(program)) {
            unavailable = std::string(program) + " is not installed";
            return;
        }
    }
    if (auto reason = namespaces_unavailable_reason(); !reason.empty()) {
        unavailable = reason;
        return;
    }
    dir_ = std::make_unique<TempDir>();
    // avahi-daemon drops to its own user and must still reach the bus socket in here.
    std::filesystem::permissions(dir_->path(), std::filesystem::perms(0755));
    const std::string socket = dir_->file("system_bus_socket");
    std::ifstream stock("/usr/share/dbus-1/system.conf");
    std::stringstream text;
    text << stock.rdbuf();
    std::string config = text.str();
    config = std::regex_replace(config, std::regex("<listen>.*</listen>"), "<listen>unix:path=" + socket + "</listen>");
    config = std::regex_replace(config, std::regex("<pidfile>.*</pidfile>"), "<pidfile>" + dir_->file("dbus.pid") + "</pidfile>");
    // A relative includedir is resolved against the folder of the config file, and this copy lives
    // in the temporary folder.
    config = std::regex_replace(config, std::regex("<includedir>system.d</includedir>"),
                                "<includedir>/usr/share/dbus-1/system.d</includedir>");
    // The temporary stream closes at the end of the statement, so the whole config is on disk
    // before dbus-daemon starts.
    std::ofstream(dir_->file("dbus.conf")) << config;
    bus_ = ChildProcess({"dbus-daemon", "--config-file=" + dir_->file("dbus.conf"), "--nofork"}, dir_->file("dbus.log"));
    // Waits up to 200 x 10 ms = 2 s for the socket to appear.
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(socket)) {
        unavailable = "private D-Bus did not start: " + bus_.log();
        return;
    }
    busAddress = "unix:path=" + socket;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);

    home_ = std::make_unique<NetNamespace>("ah");
    other_ = std::make_unique<NetNamespace>("ao");
    const int subnet = 100 + (::getpid() + counter++) % 100;
    auto link = connect_namespaces(*home_, "10.67." + std::to_string(subnet) + ".1/24", *other_,
                                   "10.67." + std::to_string(subnet) + ".2/24");
    if (!home_->ok() || !other_->ok() || !link.ok) {
        unavailable = "could not make the test namespaces";
        return;
    }
    std::ofstream(dir_->file("avahi.conf")) << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" << link.a_if
                                           << "\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                                              "[wide-area]\nenable-wide-area=no\n"
                                              "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    // A private /run/avahi-daemon, so that this daemon's pid file meets no other daemon's.
    daemon_ = home_->spawn({"unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon -f " +
                                dir_->file("avahi.conf") + " --no-rlimits --no-chroot"},
                           dir_->file("avahi.log"));
    for (int i = 0; i < 100; ++i) {
        // Exit status 0 means that avahi-browse reached the daemon over the bus, which a running
        // process alone would not show.
        if (run({"avahi-browse", "-at"}, std::chrono::seconds(2)).exit_status == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    unavailable = "avahi-daemon did not start: " + daemon_.log();
}

AvahiDaemon::~AvahiDaemon() {
    // The daemon is a client of the bus, so it stops first.
    daemon_.stop();
    bus_.stop();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// home_ is null until the bus is up, so this may be called only when `unavailable` is empty.
CommandResult AvahiDaemon::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    return home_->run(argv, limit);
}

}  // namespace qm::test
