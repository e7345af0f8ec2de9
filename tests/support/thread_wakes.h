#pragma once
// How often the threads of a process whose names begin with a prefix slept and were woken so far
// (their voluntary context switches): a thread that waits for work wakes only when some comes,
// one that polls on a timer wakes with every tick.

#include <sys/types.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/support/test_env.h"

namespace qm::test {

// `pid` 0: this process.
inline long threadWakes(pid_t pid, std::string_view namePrefix) {
    const std::string tasks = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
    long wakes = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        const std::string name = proc_file(entry.path() / "comm");
        if (name.rfind(namePrefix, 0) != 0) continue;
        std::istringstream status(proc_file(entry.path() / "status"));
        const std::string_view field = "voluntary_ctxt_switches:";
        for (std::string line; std::getline(status, line);)
            if (line.rfind(field, 0) == 0) wakes += std::stol(line.substr(field.size()));
    }
    return wakes;
}

}  // namespace qm::test
