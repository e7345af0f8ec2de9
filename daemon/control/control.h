// The control socket: one JSON line per connection asks the computer to restart. `listen` runs
// on its own thread "control" and serves each connection on a detached "control-request"
// thread; only one request is decided at a time (the busy flag), restarts are rate-limited
// (the `Limiter` behind its mutex), and the system is reached through a `Machine`.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmered::control {

using Instant = std::chrono::steady_clock::time_point;

// At most three attempts within any 60 seconds. Used under `Shared::mutex`.
class Limiter {
public:
    bool allow(Instant now);

private:
    std::deque<Instant> attempts_;
};

// What the restart needs of the system. Implementations are shared by request threads without
// a lock, so they keep no state.
class Machine {
public:
    virtual ~Machine() = default;
    // Whether the disk needs a passphrase at boot; nothing when that can't be told.
    virtual std::optional<bool> filevault_on() const = 0;
    virtual bool supports_authrestart() const = 0;
    // Nothing on success, else the failure text.
    virtual std::optional<std::string> authrestart(const std::string& plist) const = 0;
    virtual std::optional<std::string> restart() const = 0;
};

// A finished command: whether it exited with 0, and its output then its errors, trimmed.
struct Ran {
    bool success = false;
    std::string output;
};
struct RunResult {
    std::optional<Ran> ran;
    std::string failure;  // when it couldn't be started, polled, or ran past its limit
};

// Runs a program (no shell) with optional standard input, reading its output while it runs;
// kills it at the time limit.
RunResult run(const std::string& program, const std::vector<std::string>& arguments,
              const std::optional<std::string>& input, int limit_seconds);
using Runner = std::function<RunResult(const std::string&, const std::vector<std::string>&,
                                       const std::optional<std::string>&, int)>;

// This Linux computer: whether the disk needs a passphrase at boot is the crypttab rule the host
// shares (platform/boot_unlock), read from /etc/crypttab or the given file; a restart is
// "shutdown -r +1".
class ThisMachine final : public Machine {
public:
    explicit ThisMachine(Runner runner = run, std::string crypttab = "/etc/crypttab");
    std::optional<bool> filevault_on() const override;
    bool supports_authrestart() const override { return false; }
    std::optional<std::string> authrestart(const std::string& plist) const override;
    std::optional<std::string> restart() const override;

private:
    Runner runner_;
    std::string crypttab_;
};

// The credential property list, its texts escaped as markup.
std::string plist(std::string_view user, std::string_view password);

// The answer line, without its line feed: {"ok":true} or {"ok":false,"error":..,"code":..}.
struct Answer {
    bool ok = false;
    std::string error;
    std::string code;
    std::string line() const;
};

// Whom the socket lets in: root, or processes that hold this group (nothing: root only).
struct Access {
    std::optional<unsigned> group;
};

struct Shared {
    explicit Shared(std::unique_ptr<Machine> m, Access a = {}) : machine(std::move(m)), access(a) {}
    std::unique_ptr<Machine> machine;
    Access access;
    std::atomic<bool> busy{false};
    std::mutex mutex;
    Limiter limiter;
    std::atomic<int> connections{0};
    // Where the request threads' lines go, without the name and time the service's log gives
    // them (standard error, with the name, unless set).
    std::function<void(std::string_view line)> log = [](std::string_view line) {
        const std::string text = "quillmered: " + std::string(line) + "\n";
        (void)!::write(2, text.data(), text.size());
    };
};

inline constexpr int max_connections = 8;

// Decides one request line: one that asks for no restart is answered at once; a restart request
// takes the busy flag (a second one meanwhile is answered "busy") and the rate limit.
Answer decide(std::string_view line, Shared& shared);
// Serves one accepted connection: checks the caller, reads the line, decides, logs, answers
// and closes. Takes ownership of `fd`.
void handle(int fd, Shared& shared);
// Starts the "control" thread over a listening socket; false when it can't be started.
bool listen(int fd, std::shared_ptr<Shared> shared);

}  // namespace quillmered::control
