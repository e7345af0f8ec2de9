// The quillmere-relay program as tests start it: the port it listens on, read from its log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

struct RelayProgram {
    ChildProcess process;
    std::uint16_t port = 0;
};

// `program` on a free loopback port with two I/O threads and `args`, logging to `log`; `wrapper`
// goes before it (a command that runs it in a namespace, say). The port is 0 when it did not start.
inline std::unique_ptr<RelayProgram> start_relay_program(const std::string& program, const std::string& log,
                                                         const std::vector<std::string>& args,
                                                         const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {program, "--port", "0", "--threads", "2"});
    argv.insert(argv.end(), args.begin(), args.end());
    auto relay = std::make_unique<RelayProgram>();
    relay->process = ChildProcess(argv, log);
    relay->port = relay_port_from_log(relay->process);
    return relay;
}

}  // namespace qm::test
