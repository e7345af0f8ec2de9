#include "host/services/console/console_shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kit/runtime/thread_name.h"
#include "platform/files/files.h"

extern char** environ;

namespace qm::host::console {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t pauseAbove = 1048576;
constexpr std::size_t resumeAtOrBelow = 524288;

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

bool isExecutableFile(const std::string& path) {
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The session a process belongs to, from /proc/<pid>/stat; -1 when it cannot be read (a process
// that ends while it is read makes the read fail with ESRCH).
long sessionOf(long pid) {
    const auto read = qm::files::read_plain("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!read.ok()) return -1;
    const std::string& text = *read.value;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    char state = 0;
    long parent = 0, group = 0, session = -1;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld %ld", &state, &parent, &group, &session) != 4) return -1;
    return session;
}

int msUntil(Clock::time_point when) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

std::string upperPrefix(const coding::Uuid& id) {
    std::string text = id.text().substr(0, 8);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> ConsoleShell::clampedSize(std::int64_t cols, std::int64_t rows) {
    return {static_cast<std::uint16_t>(std::clamp<std::int64_t>(cols, 10, 65535)),
            static_cast<std::uint16_t>(std::clamp<std::int64_t>(rows, 2, 65535))};
}

ConsoleShell::ConsoleShell(const coding::Uuid& id, std::string owner, OnExit onExit, const ShellSettings& settings)
    : id_(id), owner_(std::move(owner)), settings_(settings), onExit_(std::move(onExit)) {}

std::shared_ptr<ConsoleShell> ConsoleShell::start(const coding::Uuid& id, std::string owner, std::int64_t cols,
                                                  std::int64_t rows, OnExit onExit, std::string& error,
                                                  const ShellSettings& settings) {
    std::shared_ptr<ConsoleShell> shell(new ConsoleShell(id, std::move(owner), std::move(onExit), settings));

    std::string home, user, loginShell;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr) {
        home = pw->pw_dir ? pw->pw_dir : "";
        user = pw->pw_name ? pw->pw_name : "";
        loginShell = pw->pw_shell ? pw->pw_shell : "";
    } else {
        home = std::getenv("HOME") ? std::getenv("HOME") : "";
        user = std::getenv("USER") ? std::getenv("USER") : "";
    }
    if (!settings.home.empty()) home = settings.home;
    shell->shellPath_ = isExecutableFile(loginShell) ? loginShell : settings.fallbackShell;

    auto host = [](const char* name, std::string fallback) {
        const char* value = std::getenv(name);
        return value ? std::string(value) : std::move(fallback);
    };
    std::vector<std::string> environment{"HOME=" + home,
                                         "USER=" + user,
                                         "LOGNAME=" + user,
                                         "SHELL=" + shell->shellPath_,
                                         "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                         "TERM=xterm-256color",
                                         "COLORTERM=truecolor",
                                         "TERM_PROGRAM=Quillmere",
                                         "QUILLMERE_CONSOLE=1",
                                         "LANG=" + host("LANG", "en_US.UTF-8")};
    for (const char* name : {"TMPDIR", "SSH_AUTH_SOCK", "LC_ALL", "LC_CTYPE"}) {
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string base = shell->shellPath_.substr(shell->shellPath_.rfind('/') + 1);
    std::string argument0 = "-" + base;
    char* argv[] = {argument0.data(), nullptr};

    const auto [c, r] = clampedSize(cols, rows);
    winsize size{r, c, 0, 0};
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        error = std::string("couldn't open a terminal (") + std::strerror(errno) + ")";
        return nullptr;
    }
    if (pid == 0) {
        // The child: only async-signal-safe calls from here on.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(s, SIG_DFL);
        if (!home.empty()) (void)!::chdir(home.c_str());
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::execve(shell->shellPath_.c_str(), argv, envp.data());
        ::_exit(127);
    }
    shell->pid_ = pid;
    shell->pidfd_ = pidfdOpen(pid);  // the child is ours and unreaped: this is that process
    shell->fd_ = master;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    termios attributes{};
    if (::tcgetattr(master, &attributes) == 0) {
        attributes.c_iflag |= IUTF8;
        ::tcsetattr(master, TCSANOW, &attributes);
    }
    shell->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    shell->thread_ = std::thread([self = shell] {
        runtime::setCurrentThreadName("quillmere.console." + upperPrefix(self->id_));
        // The sender lives within this thread, which holds the shell.
        self->sender_ = std::thread([shell = self.get()] {
            runtime::setCurrentThreadName("quillmere.consout." + upperPrefix(shell->id_));
            shell->sendQueued();
        });
        self->run();
        self->stopSending();
    });
    return shell;
}

ConsoleShell::~ConsoleShell() {
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    if (fd_ >= 0) ::close(fd_);
    if (pidfd_ >= 0) ::close(pidfd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ConsoleShell::wake() {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void ConsoleShell::run() {
    std::vector<std::uint8_t> buffer(65536);
    std::weak_ptr<ConsoleChannel> pausedFor;
    bool paused = false;
    // While paused the backlog is looked at again after 1 ms, then 2, 4, … up to 20 ms: a channel
    // that keeps up drains its half a megabyte in a few milliseconds, and a fixed 20 ms would
    // leave it idle most of each pause (capping output at about 1 MiB per 20 ms).
    std::chrono::milliseconds recheck{1};
    for (;;) {
        bool hangUp = false;
        bool hasInput = false;
        std::optional<Clock::time_point> killAt, inputDeadline;
        {
            std::lock_guard guard(lock_);
            hangUp = hangUpRequested_;
            hasInput = !input_.empty();
            killAt = killAt_;
            inputDeadline = inputDeadline_;
        }
        if (hangUp) {
            // Closing the terminal hangs up everything still attached to it.
            endOfOutput();
            return;
        }
        Clock::time_point next = Clock::now() + std::chrono::seconds(60);
        if (paused) next = std::min(next, Clock::now() + recheck);
        if (inputDeadline) next = std::min(next, *inputDeadline);
        short events = paused ? 0 : POLLIN;
        if (hasInput) events |= POLLOUT;
        pollfd fds[3] = {{fd_, events, 0}, {pidfd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 3, msUntil(next));
        if (ready < 0 && errno != EINTR) {
            endOfOutput();
            return;
        }
        if (fds[2].revents & POLLIN) {
            std::uint64_t count;
            (void)!::read(wakeFd_, &count, sizeof count);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR) && !paused) {
            const auto [got, ended] = readAvailable(buffer);
            if (got > 0) {
                queueOutput(std::span(buffer.data(), got));
                const auto channel = attached();
                if (backlog(channel) > pauseAbove) {
                    paused = true;
                    pausedFor = channel;
                    recheck = std::chrono::milliseconds(1);
                }
            }
            if (ended) {
                endOfOutput();
                return;
            }
        }
        if (hasInput) writePending();
        if (fds[1].revents & POLLIN) {
            // The shell is gone; what it wrote last is still in the terminal.
            for (;;) {
                const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
                if (n <= 0) break;
                queueOutput(std::span(buffer.data(), static_cast<std::size_t>(n)));
            }
            endOfOutput();
            return;
        }
        if (paused) {
            const auto current = attached();
            if (current != pausedFor.lock() || backlog(current) <= resumeAtOrBelow) {
                paused = false;
                pausedFor.reset();
            } else {
                recheck = std::min<std::chrono::milliseconds>(recheck * 2, std::chrono::milliseconds(20));
            }
        }
    }
}

// The terminal hands over at most a few kilobytes a read while a program writes fast; what it
// already holds is read on until the buffer is full, so a burst leaves in few messages, not one
// per read. Nothing waits for more: a prompt or a keystroke's echo goes out at once.
std::pair<std::size_t, bool> ConsoleShell::readAvailable(std::vector<std::uint8_t>& buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd_, buffer.data() + got, buffer.size() - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return {got, n == 0 || errno != EAGAIN};
    }
    return {got, false};
}

void ConsoleShell::deliver(std::span<const std::uint8_t> output) {
    std::shared_ptr<ConsoleChannel> channel;
    std::uint64_t offset = 0;
    {
        std::lock_guard guard(lock_);
        offset = scrollback_.total();
        scrollback_.append(output);
        channel = channel_.lock();
    }
    if (channel) channel->send(wire::msg::ConsoleOutput{id_, offset, {output.begin(), output.end()}});
}

void ConsoleShell::queueOutput(std::span<const std::uint8_t> output) {
    {
        std::lock_guard guard(outLock_);
        outgoing_.emplace_back(output.begin(), output.end());
        outgoingBytes_ += output.size();
    }
    outChanged_.notify_all();
}

std::shared_ptr<ConsoleChannel> ConsoleShell::attached() const {
    std::lock_guard guard(lock_);
    return channel_.lock();
}

std::size_t ConsoleShell::backlog(const std::shared_ptr<ConsoleChannel>& channel) const {
    std::size_t queued = 0;
    {
        std::lock_guard guard(outLock_);
        queued = outgoingBytes_;
    }
    return queued + (channel ? channel->pendingSendBytes() : 0);
}

void ConsoleShell::sendQueued() {
    constexpr std::size_t messageBytes = 65536;
    std::unique_lock guard(outLock_);
    for (;;) {
        outChanged_.wait(guard, [&] { return stopSending_ || !outgoing_.empty(); });
        if (outgoing_.empty()) return;  // stopped, and nothing is left
        std::vector<std::uint8_t> piece = std::move(outgoing_.front());
        outgoing_.pop_front();
        while (!outgoing_.empty() && piece.size() + outgoing_.front().size() <= messageBytes) {
            piece.insert(piece.end(), outgoing_.front().begin(), outgoing_.front().end());
            outgoing_.pop_front();
        }
        delivering_ = true;
        guard.unlock();
        {
            std::lock_guard io(ioLock_);
            deliver(piece);
        }
        guard.lock();
        // Counted until kept and sent, so the reader's backlog never misses it.
        outgoingBytes_ -= piece.size();
        delivering_ = false;
        outChanged_.notify_all();
    }
}

void ConsoleShell::drainOutput() {
    std::unique_lock guard(outLock_);
    outChanged_.wait(guard, [&] { return outgoing_.empty() && !delivering_; });
}

void ConsoleShell::stopSending() {
    {
        std::lock_guard guard(outLock_);
        stopSending_ = true;
    }
    outChanged_.notify_all();
    if (sender_.joinable()) sender_.join();
}

void ConsoleShell::writePending() {
    std::lock_guard fdGuard(fdLock_);
    std::lock_guard guard(lock_);
    while (!input_.empty()) {
        auto& front = input_.front();
        if (fd_ < 0) {
            input_.clear();
            break;
        }
        const ssize_t n = ::write(fd_, front.data(), front.size());
        if (n > 0) {
            front.erase(front.begin(), front.begin() + n);
            if (front.empty()) {
                input_.pop_front();
                inputDeadline_.reset();
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The terminal is full: one input waits about 2 s at most, then the rest goes.
            if (!inputDeadline_) inputDeadline_ = Clock::now() + std::chrono::seconds(2);
            if (Clock::now() >= *inputDeadline_) {
                input_.pop_front();
                inputDeadline_.reset();
                continue;
            }
            break;
        }
        input_.pop_front();
        inputDeadline_.reset();
    }
}

void ConsoleShell::endOfOutput() {
    // What was read goes out before the end is told.
    drainOutput();
    {
        std::lock_guard fdGuard(fdLock_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Wait for the shell to exit without reaping it, so that its session can still be named.
    for (;;) {
        std::optional<Clock::time_point> killAt;
        {
            std::lock_guard guard(lock_);
            killAt = killAt_;
        }
        if (killAt && Clock::now() >= *killAt) {
            std::lock_guard fdGuard(fdLock_);
            pidfdSignal(pidfd_, SIGKILL);
            signalSession(SIGKILL);
            std::lock_guard guard(lock_);
            killAt_.reset();
            continue;
        }
        pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, killAt ? msUntil(*killAt) : (pidfd_ < 0 ? 50 : 60000));
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            (void)!::read(wakeFd_, &count, sizeof count);
        }
        siginfo_t info{};
        if ((ready > 0 || pidfd_ < 0) &&
            ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
            break;
        }
    }
    int status = 0;
    pid_t waited = -1;
    {
        std::lock_guard fdGuard(fdLock_);
        bool hungUp = false;
        {
            std::lock_guard guard(lock_);
            hungUp = hangUpRequested_;
        }
        // After a hang-up nothing the shell started may outlive it.
        if (hungUp) signalSession(SIGKILL);
        do {
            waited = ::waitpid(pid_, &status, 0);
        } while (waited < 0 && errno == EINTR);
        reaped_ = true;
    }
    std::optional<std::int32_t> exitStatus;
    if (waited == pid_ && WIFEXITED(status)) exitStatus = WEXITSTATUS(status);

    std::shared_ptr<ConsoleChannel> channel;
    std::optional<std::string> reason;
    {
        std::lock_guard guard(lock_);
        finished_ = true;
        input_.clear();
        channel = channel_.lock();
        reason = hangUpReason_;
    }
    if (channel) {
        std::lock_guard io(ioLock_);
        channel->send(wire::msg::ConsoleEnded{id_, exitStatus, reason});
    }
    if (onExit_) onExit_(*this, exitStatus);
}

// Caller holds fdLock_. Each member is re-checked through a pidfd before it is signalled.
void ConsoleShell::signalSession(int signal) {
    if (reaped_ || pid_ <= 0) return;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long member = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || member <= 0) continue;
        if (sessionOf(member) != pid_) continue;
        const int handle = pidfdOpen(static_cast<pid_t>(member));
        if (handle < 0) continue;
        if (sessionOf(member) == pid_) pidfdSignal(handle, signal);
        ::close(handle);
    }
    ::closedir(proc);
}

void ConsoleShell::attach(const std::shared_ptr<ConsoleChannel>& channel, std::uint64_t received) {
    std::lock_guard io(ioLock_);
    std::uint64_t start = 0;
    std::vector<std::uint8_t> data;
    {
        std::lock_guard guard(lock_);
        channel_ = channel;
        detachedSince_.reset();
        std::tie(start, data) = scrollback_.since(received);
    }
    for (std::size_t sent = 0; sent < data.size(); sent += replayPieceBytes) {
        const std::size_t size = std::min(replayPieceBytes, data.size() - sent);
        channel->send(wire::msg::ConsoleOutput{
            id_, start + sent, {data.begin() + static_cast<std::ptrdiff_t>(sent),
                                data.begin() + static_cast<std::ptrdiff_t>(sent + size)}});
    }
    std::optional<std::string> reason;
    bool done = false;
    {
        std::lock_guard guard(lock_);
        done = finished_;
        reason = hangUpReason_;
    }
    if (done) channel->send(wire::msg::ConsoleEnded{id_, std::nullopt, reason});
}

void ConsoleShell::detach(const ConsoleChannel* channel) {
    std::lock_guard guard(lock_);
    const auto current = channel_.lock();
    if (current && current.get() != channel) return;
    channel_.reset();
    if (!detachedSince_) detachedSince_ = Clock::now();
}

void ConsoleShell::write(std::vector<std::uint8_t> bytes) {
    {
        std::lock_guard guard(lock_);
        if (finished_ || bytes.empty()) return;
        input_.push_back(std::move(bytes));
    }
    wake();
}

void ConsoleShell::resize(std::int64_t cols, std::int64_t rows) {
    const auto [c, r] = clampedSize(cols, rows);
    winsize size{r, c, 0, 0};
    std::lock_guard fdGuard(fdLock_);
    if (fd_ >= 0) ::ioctl(fd_, TIOCSWINSZ, &size);
}

void ConsoleShell::hangUp(std::optional<std::string> reason) {
    {
        std::lock_guard guard(lock_);
        if (!hangUpReason_ && reason && !reason->empty()) hangUpReason_ = std::move(reason);
        if (finished_ || hangUpRequested_) return;
        hangUpRequested_ = true;
        killAt_ = Clock::now() + settings_.killGrace;
    }
    {
        std::lock_guard fdGuard(fdLock_);
        pidfdSignal(pidfd_, SIGHUP);
        if (fd_ >= 0 && !reaped_) {
            const pid_t foreground = ::tcgetpgrp(fd_);
            // The foreground group lives in the shell's session, which the unreaped shell holds.
            if (foreground > 0 && foreground != pid_) ::kill(-foreground, SIGHUP);
        }
        signalSession(SIGHUP);
    }
    wake();
}

std::string ConsoleShell::title() const {
    std::lock_guard fdGuard(fdLock_);
    if (reaped_) return shellPath_.substr(shellPath_.rfind('/') + 1);
    const pid_t foreground = fd_ >= 0 ? ::tcgetpgrp(fd_) : -1;
    if (foreground > 0 && foreground != pid_) {
        const auto read = qm::files::read_plain("/proc/" + std::to_string(foreground) + "/comm", 256);
        if (read.ok()) {
            const std::string name = read.value->substr(0, read.value->find('\n'));
            if (!name.empty()) return name;
        }
    }
    char cwd[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid_) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (n > 0) {
        const std::string path(cwd, static_cast<std::size_t>(n));
        const char* homeText = std::getenv("HOME");
        const std::string home = homeText ? homeText : "";
        if (!home.empty() && path == home) return "~";
        if (!home.empty() && path.starts_with(home + "/")) return "~" + path.substr(home.size());
        return path;
    }
    return shellPath_.substr(shellPath_.rfind('/') + 1);
}

bool ConsoleShell::finished() const {
    std::lock_guard guard(lock_);
    return finished_;
}

std::optional<std::chrono::steady_clock::time_point> ConsoleShell::detachedSince() const {
    std::lock_guard guard(lock_);
    return detachedSince_;
}

std::pair<std::uint64_t, std::uint64_t> ConsoleShell::historyBounds() const {
    std::lock_guard guard(lock_);
    return {scrollback_.total(), scrollback_.start()};
}

}  // namespace qm::host::console
