#include "host/services/scripts/script_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>

extern char** environ;

namespace qm::host::scripts {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
};

bool isExecutable(const std::string& path) { return !path.empty() && path.front() == '/' && ::access(path.c_str(), X_OK) == 0; }

int msUntil(Clock::time_point when) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

}  // namespace

// One launched script. The leader stays unreaped until every signal to its group has been sent,
// so the group id can never name someone else's processes.
struct ScriptRunner::Run {
    std::mutex lock;
    pid_t pid = -1;
    bool reaped = false;
    bool stopRequested = false;
    Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    void requestStop() {
        std::lock_guard guard(lock);
        stopRequested = true;
        const std::uint64_t one = 1;
        (void)!::write(wake.fd, &one, sizeof one);
    }
    void signalGroup(int signal) {
        std::lock_guard guard(lock);
        if (!reaped && pid > 0) ::kill(-pid, signal);
    }
};

ScriptRunner::ScriptRunner() : ScriptRunner(Options{}) {}
ScriptRunner::ScriptRunner(Options options) : options_(std::move(options)) {}

ScriptRunner::~ScriptRunner() { cancelAll(); }

double ScriptRunner::boundedTimeout(double seconds) {
    if (std::isnan(seconds) || seconds < 1) return 1;
    return std::min(seconds, 2147483647.0);
}

std::string ScriptRunner::shellPath() const {
    if (!options_.shellPath.empty()) return options_.shellPath;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_shell != nullptr && isExecutable(pw->pw_shell)) {
        return pw->pw_shell;
    }
    return "/bin/sh";
}

ScriptRunner::Result ScriptRunner::run(files::ScriptKind kind, std::string_view source, double timeoutSeconds,
                                       std::string_view device) {
    Result result;
    const std::string program = kind == files::ScriptKind::shell ? shellPath() : options_.otherKindPath;
    const std::string flag = kind == files::ScriptKind::shell ? "-lc" : "-e";
    const std::string text(source);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(flag.c_str()),
                            const_cast<char*>(text.c_str()), nullptr};

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        result.error = std::string("Couldn't start the script (") + std::strerror(errno) + ").";
        return result;
    }
    Fd readEnd(pipeEnds[0]);
    Fd writeEnd(pipeEnds[1]);

    auto run = std::make_shared<Run>();
    std::uint64_t runId = 0;
    {
        std::lock_guard guard(lock_);
        auto& mine = running_[std::string(device)];
        if (mine.size() >= maxScriptsPerDevice) {
            result.error = std::string(tooManyScripts);
            return result;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
        // A script sees its standard streams only: none of the host's sockets or files.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        sigset_t defaults;
        sigfillset(&defaults);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (failed != 0) {
            result.error = "Couldn't start " + program + " (" + std::strerror(failed) + ").";
            return result;
        }
        run->pid = pid;
        runId = ++nextRun_;
        mine.emplace(runId, run);
    }
    writeEnd.reset();
    const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, run->pid, 0)));

    const double limit = boundedTimeout(timeoutSeconds);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
    const auto grace = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.killGraceSeconds));
    std::vector<std::uint8_t> buffer;
    std::optional<Clock::time_point> killAt;
    std::optional<Clock::time_point> exitedAt;
    bool timedOut = false;
    bool pipeOpen = true;
    std::uint8_t chunk[65536];

    for (;;) {
        if (exitedAt && Clock::now() >= *exitedAt + std::chrono::milliseconds(100)) break;
        bool stop = false;
        {
            std::lock_guard guard(run->lock);
            stop = run->stopRequested;
            run->stopRequested = false;
        }
        if (!exitedAt && !killAt && Clock::now() >= deadline) {
            timedOut = true;
            stop = true;
        }
        if (stop && !exitedAt && !killAt) {
            run->signalGroup(SIGTERM);
            killAt = Clock::now() + grace;
        }
        if (killAt && Clock::now() >= *killAt) {
            run->signalGroup(SIGKILL);
            killAt = Clock::time_point::max();
        }

        Clock::time_point next = Clock::now() + std::chrono::seconds(60);
        if (!killAt && !exitedAt) next = std::min(next, deadline);
        if (killAt && *killAt != Clock::time_point::max()) next = std::min(next, *killAt);
        if (exitedAt) next = std::min(next, *exitedAt + std::chrono::milliseconds(100));
        if (pidfd.fd < 0) next = std::min(next, Clock::now() + std::chrono::milliseconds(50));
        pollfd fds[3] = {{pipeOpen ? readEnd.fd : -1, POLLIN, 0},
                         {exitedAt ? -1 : pidfd.fd, POLLIN, 0},
                         {run->wake.fd, POLLIN, 0}};
        const int ready = ::poll(fds, 3, msUntil(next));
        if (ready < 0 && errno != EINTR) break;
        if (fds[2].revents & POLLIN) {
            std::uint64_t count;
            (void)!::read(run->wake.fd, &count, sizeof count);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(readEnd.fd, chunk, sizeof chunk);
            if (n > 0) {
                buffer.insert(buffer.end(), chunk, chunk + n);
                if (buffer.size() > runningOutputBytes) {
                    buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(runningOutputBytes));
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                pipeOpen = false;
            }
        }
        if (!exitedAt && (fds[1].revents & POLLIN || pidfd.fd < 0)) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(run->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
                exitedAt = Clock::now();
                // Whatever of the group outlived a stopped leader goes with it now.
                if (killAt) run->signalGroup(SIGKILL);
            }
        }
        if (!pipeOpen && exitedAt) break;
    }

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(run->pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    {
        std::lock_guard guard(run->lock);
        run->reaped = true;
    }
    if (waited == run->pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    auto [output, truncated] = files::LauncherLimits::truncateOutput(buffer, files::LauncherLimits::scriptOutputBytes);
    result.output = std::move(output);
    result.truncated = truncated;
    if (timedOut) result.error = "Stopped after " + std::to_string(static_cast<long long>(limit)) + " seconds.";

    std::lock_guard guard(lock_);
    if (auto mine = running_.find(device); mine != running_.end()) mine->second.erase(runId);
    return result;
}

void ScriptRunner::cancel(std::string_view device) {
    std::vector<std::shared_ptr<Run>> runs;
    {
        std::lock_guard guard(lock_);
        if (auto mine = running_.find(device); mine != running_.end()) {
            for (const auto& [id, run] : mine->second) runs.push_back(run);
        }
    }
    for (const auto& run : runs) run->requestStop();
}

void ScriptRunner::cancelAll() {
    std::vector<std::shared_ptr<Run>> runs;
    {
        std::lock_guard guard(lock_);
        for (const auto& [device, mine] : running_) {
            for (const auto& [id, run] : mine) runs.push_back(run);
        }
    }
    for (const auto& run : runs) run->requestStop();
}

}  // namespace qm::host::scripts
