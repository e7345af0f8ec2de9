// What tests that drive real peers need from the machine: root, programs, namespaces, child
// processes. Every resource is owned by an RAII value and removed when the test ends.
// Used from the test's own thread; nothing here is shared between threads unless said.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qm::test {

bool running_as_root();
// Full path of a program found in PATH or in the sbin folders; nullopt when absent.
std::optional<std::string> find_program(const std::string& name);
// Empty when the test can use network namespaces here; otherwise the reason it can't.
std::string namespaces_unavailable_reason();

struct CommandResult {
    int exit_status = -1;  // -1 when the program could not be started or was killed
    std::string output;    // standard output and standard error together
};

// Runs a program to completion (argv[0] looked up in PATH), with a time limit.
CommandResult run(const std::vector<std::string>& argv,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
// Same through /bin/sh -c (for tests only; the command text is the test's own).
CommandResult shell(const std::string& command,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// The texts of the QR codes zbarimg reads in a picture, each followed by a newline; "" when it
// reads none. Only QR codes are read (a QR code's modules can also read as a barcode of another
// kind), and zbarimg's own notes on standard error (a missing system bus) are left out.
std::string read_qr_codes(const std::string& picture);

// Runs `lines` ("link set lo up", ...) as the commands of one ip program, in the namespace named
// `netns` when one is given: one program started instead of one a command. The first command that
// fails stops it; its output says which.
CommandResult ip_batch(const std::vector<std::string>& lines, const std::string& netns = "");

// A background child process; killed (SIGTERM, then SIGKILL) and reaped when destroyed.
// Its standard output and error go to a log file that `log()` reads.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv, const std::string& log_path = "");
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running();
    // Sends SIGTERM and waits up to `grace` for the exit; returns the exit status (-1 if killed).
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
    std::string log() const;

private:
    pid_t pid_ = -1;
    std::string log_path_;
    bool owns_log_ = false;
    int status_ = -1;
};

// A network namespace with a unique name per run ("qmt" + pid + counter + tag), loopback up.
// Destroying it kills the processes left inside and deletes it.
class NetNamespace {
public:
    explicit NetNamespace(const std::string& tag);
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;
    ~NetNamespace();

    const std::string& name() const { return name_; }
    bool ok() const { return ok_; }
    // Why it could not be made (empty when ok).
    const std::string& problem() const { return problem_; }
    // argv prefixed with "ip netns exec <name>".
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
    CommandResult run(const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    CommandResult shell(const std::string& command,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    ChildProcess spawn(const std::vector<std::string>& argv, const std::string& log_path = "") const;

private:
    std::string name_;
    bool ok_ = false;
    std::string problem_;
};

// Moves the calling thread into a namespace until destroyed (sockets and devices opened
// meanwhile belong to that namespace). Only for threads the test owns.
class EnterNamespace {
public:
    explicit EnterNamespace(const NetNamespace& ns);
    EnterNamespace(const EnterNamespace&) = delete;
    EnterNamespace& operator=(const EnterNamespace&) = delete;
    ~EnterNamespace();
    bool ok() const { return ok_; }

private:
    int original_ = -1;
    bool ok_ = false;
};

// A veth pair between two namespaces with one IPv4 address (CIDR text) on each end, both up.
// Interface names are unique per run; deleting a namespace removes its end.
struct VethLink {
    std::string a_if, b_if;
    bool ok = false;
};
VethLink connect_namespaces(const NetNamespace& a, const std::string& a_cidr,
                            const NetNamespace& b, const std::string& b_cidr);

// A fresh temporary folder, removed with its contents when destroyed.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A text file's contents (empty when it cannot be read).
std::string read_text(const std::string& path);
// Replaces every `from` in `text`; false when there is none.
bool replace_all(std::string& text, const std::string& from, const std::string& to);

// Unique short name for this run (interface names must stay within 15 characters).
std::string unique_name(const std::string& prefix);

// From now on this process adopts its orphaned descendants (a child subreaper): a process a test
// started stays among its descendants after its parent has gone, so a test can look for what it
// left behind without looking at anyone else's processes. Call it before starting them.
void adopt_orphans();
// Whether a live process descended from this one (zombies left out) has a command line, its
// arguments joined by spaces, that contains `text`, or is exactly `text` when `whole` is set.
bool descendant_running(const std::string& text, bool whole = false);
// A file under /proc, or empty: its process or thread may end while it is read, and the read
// then fails (ESRCH), which a stream would throw on.
std::string proc_file(const std::filesystem::path& path);

}  // namespace qm::test

// Skips the current test with a printed reason unless it can use network namespaces as root.
#define QM_REQUIRE_NAMESPACES()                                               \
    do {                                                                      \
        const std::string qm_reason_ = ::qm::test::namespaces_unavailable_reason(); \
        if (!qm_reason_.empty()) GTEST_SKIP() << qm_reason_;                  \
    } while (0)

// Skips the current test with a printed reason unless `program` is installed.
#define QM_REQUIRE_PROGRAM(program)                                           \
    do {                                                                      \
        if (!::qm::test::find_program(program))                               \
            GTEST_SKIP() << "needs " << (program) << ", which is not installed"; \
    } while (0)
