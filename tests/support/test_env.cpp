/*
 * Runs programs under a time limit and cleans up after them, then builds network namespaces, veth
 * links and temporary folders on that. Both run() and ChildProcess start children through
 * spawn_to_fd(), which gives each its own process group and sends its output to a file, so a
 * talkative child never waits for a reader while the parent polls. Wait statuses pass through
 * exit_code(), where -1 means anything but a normal exit. Owning types release what they hold in
 * their destructors, and the /proc helpers find descendants still alive.
 */
#include "tests/support/test_env.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qm::test {
namespace {

// Tells names made in one process apart; the pid in unique_name() tells processes apart.
std::atomic<int> counter{0};

// The pointers borrow from argv's strings, so argv must outlive the result. execvp needs the
// closing null to find the end.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Waits for `pid` up to `limit`; kills it when the limit passes. Returns the wait status or -1.
int wait_with_limit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        // WNOHANG gives 0 while the child still runs, which falls through to the deadline check
        // and the short sleep.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // The blocking wait reaps the killed child so that no zombie stays. The result is
            // still -1, which lets callers tell a timeout from a real wait status.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The -1 of wait_with_limit() is no wait status, so it is sorted out before the macros see it. A
// child that exits with 3 gives 3; one ended by SIGTERM gives -1.
int exit_code(int status) {
    if (status < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A background child that died of a crash (a sanitizer's report ends in an abort) fails the test
// that ran it.
void fail_on_crash(pid_t pid, int status) {
    // Death by the SIGTERM or SIGKILL that stop() sends is no crash and passes. ADD_FAILURE
    // records the failure and carries on, so this also works from a destructor.
    if (status < 0 || !WIFSIGNALED(status)) return;
    const int signal = WTERMSIG(status);
    if (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE || signal == SIGABRT) {
        ADD_FAILURE() << "child " << pid << " crashed with signal " << signal << " (" << strsignal(signal) << ")";
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

pid_t spawn_to_fd(const std::vector<std::string>& argv, int out_fd) {
    // Built before the fork, so the child allocates no memory for it between fork and exec.
    auto args = c_argv(argv);
    const pid_t pid = fork();
    if (pid == 0) {
        // As leader of its own group the child can be signalled together with its descendants
        // through the negative pid. A signal sent before this line has run finds no such group,
        // hence the fallback to the plain pid in stop().
        setpgid(0, 0);
        // Reads from standard input meet end of file at once instead of waiting on the test's
        // terminal.
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        if (out_fd >= 0) {
            dup2(out_fd, 1);
            dup2(out_fd, 2);
        }
        execvp(args[0], args.data());
        // Reached only when execvp fails. The message lands in the redirected output, and _exit
        // skips the exit handlers and buffered output copied from the parent. The parent still has
        // a valid pid, so a missing program shows as exit status 127.
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    return pid;
}

}  // namespace

bool running_as_root() { return geteuid() == 0; }

std::optional<std::string> find_program(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The folders of PATH come first, so they win over these. With PATH unset the text starts with
    // a colon, and the empty piece before it is skipped.
    path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::string namespaces_unavailable_reason() {
    if (!running_as_root()) return "needs root to create network namespaces";
    if (!find_program("ip")) return "needs ip(8) from iproute2";
    // A thread of our own makes a network namespace and drops it with its end (each test is a
    // process of its own: starting ip twice to learn this cost more than some tests themselves).
    static const std::string probe = [] {
        // errno belongs to the thread that failed, so it is copied out there, and join() makes it
        // readable here. The result is static: the probe runs once per process.
        int error = 0;
        std::thread([&error] { error = ::unshare(CLONE_NEWNET) == 0 ? 0 : errno; }).join();
        if (error != 0) return "cannot create a network namespace here: " + std::string(std::strerror(error));
        return std::string();
    }();
    return probe;
}

CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    CommandResult result;
    char path[] = "/tmp/qm-run-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return result;
    const pid_t pid = spawn_to_fd(argv, fd);
    close(fd);
    // After a timeout the status is -1, but what the program wrote until then is still returned.
    if (pid > 0) result.exit_status = exit_code(wait_with_limit(pid, limit));
    result.output = read_file(path);
    unlink(path);
    return result;
}

CommandResult shell(const std::string& command, std::chrono::milliseconds limit) {
    return run({"/bin/sh", "-c", command}, limit);
}

std::string read_qr_codes(const std::string& picture) {
    // sh takes the first argument after the script as $0, so the path needs no quoting of its own.
    // exec puts zbarimg in the shell's place, where the time limit's kill reaches it.
    return run({"/bin/sh", "-c", "exec zbarimg -Sdisable -Sqrcode.enable --raw -q \"$0\" 2>/dev/null", picture}).output;
}

CommandResult ip_batch(const std::vector<std::string>& lines, const std::string& netns) {
    char path[] = "/tmp/qm-ip-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    // A short write counts as failure: ip is not started on a cut-off list, and the result keeps
    // its default status of -1.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    CommandResult result;
    if (written) {
        // For a namespace n1 this gives "ip -n n1 -batch" and the file's path.
        std::vector<std::string> argv{"ip"};
        if (!netns.empty()) argv.insert(argv.end(), {"-n", netns});
        argv.insert(argv.end(), {"-batch", path});
        result = run(argv);
    }
    unlink(path);
    return result;
}

// Without a log path the child gets a temporary file that is deleted with this object; a path
// given by the caller is left in place.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& log_path) {
    if (log_path.empty()) {
        char path[] = "/tmp/qm-child-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return;
        close(fd);
        log_path_ = path;
        owns_log_ = true;
    } else {
        log_path_ = log_path;
    }
    // O_APPEND keeps what an earlier child wrote to the same log. O_CLOEXEC closes this descriptor
    // at exec, while the copies dup2 made for output and error stay open.
    const int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = spawn_to_fd(argv, fd);
    if (fd >= 0) close(fd);
}

// The members' default values make this an empty object first, so the assignment finds no child to
// stop.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (pid_ > 0) stop();
        pid_ = other.pid_;
        log_path_ = std::move(other.log_path_);
        owns_log_ = other.owns_log_;
        status_ = other.status_;
        // The source gives up child and log, so its destructor neither signals the process nor
        // deletes the file.
        other.pid_ = -1;
        other.owns_log_ = false;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) stop();
    if (owns_log_) unlink(log_path_.c_str());
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // A child can be reaped only once, so its status is kept for a later stop(). Clearing pid_
    // keeps later signals from hitting an unrelated process that got the same number.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        fail_on_crash(pid_, status);
        status_ = exit_code(status);
        pid_ = -1;
        return false;
    }
    return true;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return status_;
    // The child leads its own process group: one signal reaches it and what it started. A
    // second SIGTERM would read as an impatient operator to programs that count signals.
    if (kill(-pid_, SIGTERM) != 0) kill(pid_, SIGTERM);
    const int status = wait_with_limit(pid_, grace);  // kills on timeout
    // Sent even when the child exited in time: members of its group that ignored SIGTERM end here.
    // With the group already empty the call fails harmlessly.
    kill(-pid_, SIGKILL);
    fail_on_crash(pid_, status);
    status_ = exit_code(status);
    pid_ = -1;
    return status_;
}

std::string ChildProcess::log() const { return log_path_.empty() ? "" : read_file(log_path_); }

std::string unique_name(const std::string& prefix) {
    // Short enough for interface names: prefix (≤5) + pid in base 36 + counter.
    std::string id;
    unsigned long v = static_cast<unsigned long>(getpid());
    do {
        // Digits come out lowest first, so each goes in at the front. Pid 12345 gives remainders
        // 33, 18 and 9, so "9ix"; with prefix va and counter 0 the name is va9ixx0.
        id.insert(id.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
        v /= 36;
    } while (v != 0);
    return prefix + id + "x" + std::to_string(counter.fetch_add(1));
}

NetNamespace::NetNamespace(const std::string& tag) : name_(unique_name("qmt") + tag) {
    // A busy machine with many namespaces made at once now and then refuses one for a moment:
    // a few tries, and what went wrong kept for the test to print.
    for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
        // The waits are 100 ms before the second try and 200 ms before the third.
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
        auto made = qm::test::run({"ip", "netns", "add", name_});
        if (made.exit_status != 0) {
            problem_ = "ip netns add " + name_ + ": " + made.output;
            qm::test::run({"ip", "netns", "del", name_});  // what it left half made
            continue;
        }
        // The unqualified run is the member, which goes through wrap() and so acts inside the
        // namespace. The calls written qm::test::run act from outside it.
        auto up = run({"ip", "link", "set", "lo", "up"});
        if (up.exit_status == 0) {
            ok_ = true;
            problem_.clear();
            return;
        }
        problem_ = "ip link set lo up in " + name_ + ": " + up.output;
        qm::test::run({"ip", "netns", "del", name_});
    }
}

NetNamespace::~NetNamespace() {
    // Processes left inside would keep the namespace alive: those whose network namespace is
    // this one (as `ip netns pids` finds them, without running it).
    struct stat mine {};
    // Device and inode together identify a namespace, so equal pairs below mean that a process
    // sits in this one. The test's own process is not excepted: an EnterNamespace on its main
    // thread has to end first.
    if (::stat(("/run/netns/" + name_).c_str(), &mine) == 0) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string pid = entry.path().filename().string();
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            struct stat theirs {};
            // A process may end between the listing and this call; it is then passed over.
            if (::stat((entry.path() / "ns" / "net").c_str(), &theirs) != 0) continue;
            if (theirs.st_dev != mine.st_dev || theirs.st_ino != mine.st_ino) continue;
            const long value = std::strtol(pid.c_str(), nullptr, 10);
            if (value > 1) kill(static_cast<pid_t>(value), SIGKILL);
        }
    }
    qm::test::run({"ip", "netns", "del", name_});
}

std::vector<std::string> NetNamespace::wrap(const std::vector<std::string>& argv) const {
    // ip itself enters the namespace (-n): one program started instead of two.
    if (argv.size() > 1 && argv[0] == "ip" && argv[1] != "netns" && argv[1].rfind("-n", 0) != 0) {
        // {"ip", "addr"} becomes "ip -n NAME addr". Commands that start with "ip netns" or already
        // carry -n take the longer form below, as do other programs.
        std::vector<std::string> out{"ip", "-n", name_};
        out.insert(out.end(), argv.begin() + 1, argv.end());
        return out;
    }
    std::vector<std::string> out{"ip", "netns", "exec", name_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

CommandResult NetNamespace::run(const std::vector<std::string>& argv,
                                std::chrono::milliseconds limit) const {
    return qm::test::run(wrap(argv), limit);
}

CommandResult NetNamespace::shell(const std::string& command,
                                  std::chrono::milliseconds limit) const {
    return run({"/bin/sh", "-c", command}, limit);
}

ChildProcess NetNamespace::spawn(const std::vector<std::string>& argv,
                                 const std::string& log_path) const {
    return ChildProcess(wrap(argv), log_path);
}

EnterNamespace::EnterNamespace(const NetNamespace& ns) {
    // Network namespaces belong to threads, so the way back is read from thread-self and not from
    // the process.
    original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string path = "/run/netns/" + ns.name();
    const int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Without a descriptor for the way back the thread is not moved at all. Once inside, it stays
    // there without the target's descriptor.
    if (original_ >= 0 && target >= 0) ok_ = setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
}

EnterNamespace::~EnterNamespace() {
    if (original_ >= 0) {
        if (ok_) setns(original_, CLONE_NEWNET);
        close(original_);
    }
}

VethLink connect_namespaces(const NetNamespace& a, const std::string& a_cidr,
                            const NetNamespace& b, const std::string& b_cidr) {
    VethLink link;
    link.a_if = unique_name("va");
    link.b_if = unique_name("vb");
    // Both ends are created directly in their namespaces, so neither name appears in the caller's.
    // The chain stops at the first failure and leaves ok false.
    link.ok = run({"ip", "link", "add", link.a_if, "netns", a.name(), "type", "veth", "peer",
                   "name", link.b_if, "netns", b.name()}).exit_status == 0 &&
              ip_batch({"addr add " + a_cidr + " dev " + link.a_if, "link set " + link.a_if + " up"}, a.name())
                      .exit_status == 0 &&
              ip_batch({"addr add " + b_cidr + " dev " + link.b_if, "link set " + link.b_if + " up"}, b.name())
                      .exit_status == 0;
    return link;
}

TempDir::TempDir() {
    char path[] = "/tmp/qm-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's and makes the folder with mode 0700. On failure
    // path_ stays empty, and the destructor then removes nothing.
    if (mkdtemp(path) != nullptr) path_ = path;
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

// Orphans then get this process as parent instead of init, so the walk up in descendant_running()
// can still arrive here. Children do not inherit the setting.
void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::string proc_file(const std::filesystem::path& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[4096];
    // Files in /proc commonly report size 0, so the loop reads until end or error and keeps what
    // came before.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
    ::close(fd);
    return out;
}

bool descendant_running(const std::string& text, bool whole) {
    struct Entry {
        pid_t parent = 0;
        std::string command;
    };
    // One pass records every live process with its parent, and the matches are traced upwards
    // afterwards, so the order of the listing does not matter.
    std::map<pid_t, Entry> live;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = proc_file(entry.path() / "stat");
        // "pid (command) state parent ...": the command may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // From "42 (my (odd) tool) S 17" the last parenthesis leaves " S 17", so state is S and
        // parent is 17. The first one would have cut inside the name.
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long parent = 0;
        if (!(rest >> state >> parent) || state == 'Z' || state == 'X') continue;
        std::string command = proc_file(entry.path() / "cmdline");
        while (!command.empty() && command.back() == '\0') command.pop_back();
        // Arguments end in NUL bytes. With the trailing ones gone, "sleep", "60" reads "sleep 60",
        // without a last space that would defeat an exact comparison.
        std::replace(command.begin(), command.end(), '\0', ' ');
        live[pid_t(std::strtol(name.c_str(), nullptr, 10))] = Entry{pid_t(parent), std::move(command)};
    }
    const pid_t self = ::getpid();
    for (const auto& [pid, entry] : live) {
        if (pid == self || !(whole ? entry.command == text : entry.command.find(text) != std::string::npos)) continue;
        pid_t above = entry.parent;
        // The table is gathered while processes come and go, so its parent links may not fit
        // together. The depth limit ends the walk even if they form a loop; pid 1 or a parent not
        // in the table ends it sooner.
        for (int depth = 0; depth < 64 && above > 1; ++depth) {
            if (above == self) return true;
            const auto found = live.find(above);
            if (found == live.end()) break;
            above = found->second.parent;
        }
    }
    return false;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool replace_all(std::string& text, const std::string& from, const std::string& to) {
    bool found = false;
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again: "aba" with a to aa gives "aabaa". `from` must not be empty, since an empty
    // string matches at every position.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        found = true;
    }
    return found;
}

}  // namespace qm::test
