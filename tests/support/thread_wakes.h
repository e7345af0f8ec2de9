#pragma once
// How often the threads of a process whose names begin with a prefix slept and were woken so far
// (their voluntary context switches): a thread that waits for work wakes only when some comes,
// one that polls on a timer wakes with every tick.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace qm::test {

// `pid` 0: this process.
inline long threadWakes(pid_t pid, std::string_view namePrefix) {
    const std::string tasks = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
    long wakes = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(namePrefix, 0) != 0) continue;
        std::ifstream status(entry.path() / "status");
        const std::string_view field = "voluntary_ctxt_switches:";
        for (std::string line; std::getline(status, line);)
            if (line.rfind(field, 0) == 0) wakes += std::stol(line.substr(field.size()));
    }
    return wakes;
}

}  // namespace qm::test
