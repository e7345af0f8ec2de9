// Test fixture: a private D-Bus system bus and an avahi-daemon inside a fresh network namespace
// (its mDNS stays on a veth pair between two test namespaces). Sets DBUS_SYSTEM_BUS_ADDRESS for
// this process so that libavahi-client and the avahi tools reach that daemon. `unavailable`
// holds the reason when the machine cannot run it.
#pragma once

#include "tests/support/test_env.h"

#include <memory>
#include <string>

namespace qm::test {

class AvahiDaemon {
public:
    AvahiDaemon();
    ~AvahiDaemon();

    std::string unavailable;
    std::string busAddress;
    // Runs a command in the daemon's namespace with the private bus.
    CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<NetNamespace> home_;
    std::unique_ptr<NetNamespace> other_;
    ChildProcess bus_;
    ChildProcess daemon_;
};

}  // namespace qm::test
