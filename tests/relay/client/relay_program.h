// The quillmere-relay program as tests start it: the port it listens on, read from its log.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "tests/support/test_env.h"

namespace qm::test {

// The port of the "listening on … port N" line, waiting up to 5 s for it; 0 when none came.
inline std::uint16_t relay_port_from_log(const ChildProcess& relay) {
    for (int i = 0; i < 500; ++i) {
        const auto log = relay.log();
        const auto at = log.find(" port ");
        if (at != std::string::npos) return static_cast<std::uint16_t>(std::stoi(log.substr(at + 6)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

}  // namespace qm::test
