// A message bus of the test's own (dbus-daemon in a temporary folder), optionally with a folder
// of activatable services. Used from the test's thread; stopped when destroyed.
#pragma once

#include <string>

#include "tests/support/test_env.h"

namespace qm::test {

class PrivateBus {
public:
    // Empty when the bus runs; otherwise why it cannot here. `serviceDir` (optional) holds the
    // .service files of names the bus starts on demand.
    std::string start(const std::string& serviceDir = {});
    std::string address() const { return "unix:path=" + dir_.file("bus"); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // Ends the bus daemon (every connection to it ends).
    void stop() { daemon_.stop(); }
    std::string log() const { return daemon_.log(); }

private:
    TempDir dir_;
    ChildProcess daemon_;
};

}  // namespace qm::test
