/*
 * Reads CPU time from a thread's clock or from /proc, and finds a process by walking /proc depth
 * first; times are running totals, so a span is the difference of two readings, and an unreadable
 * one gives 0.
 */
#include "bench/host/glass_to_glass/cpu_clocks.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace qm::bench::glass {

double threadSeconds(pthread_t thread) {
    clockid_t id;
    timespec t{};
    if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &t) != 0) return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double processSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces or parentheses, so only the last one ends it.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Field 3, the state, comes first after the name; 250 and 50 ticks at 100 a second give 3 s.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);  // utime, stime
    return ticks / double(sysconf(_SC_CLK_TCK));
}

pid_t findBelow(pid_t pid, const std::string& name) {
    // The kernel cuts comm to 15 characters, so a longer name never matches.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string own;
    std::getline(comm, own);
    if (own == name) return pid;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; children >> child;)
        if (pid_t found = findBelow(child, name)) return found;
    return 0;
}


}  // namespace qm::bench::glass
