// CPU time as the glass-to-glass bench reads it: a thread's own, a process's (user and system, from
// /proc), and the process of a name below another (the host driver below its namespace wrapper,
// the compositor below this program).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <string>

namespace qm::bench::glass {

double threadSeconds(pthread_t thread);
double processSeconds(pid_t pid);
// The process named `name` at or below `pid`; 0 when there is none.
pid_t findBelow(pid_t pid, const std::string& name);

}  // namespace qm::bench::glass
