// The control socket's decisions, rate limit, credential text, connection handling and the
// command runner.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon/control/control.h"
#include "tests/support/test_env.h"

namespace {

namespace control = quillmered::control;
using namespace std::chrono_literals;

// The counts live outside the fake machine because control::Shared takes ownership of it. Declare
// a Calls before the Shared that uses it, so it outlives the reference the machine keeps.
struct Calls {
    int restarts = 0;
    int authrestarts = 0;
    std::string last_plist;
};

// Gives decide() a machine with fixed answers. Its methods are const, as the interface asks, yet
// can still count, because calls_ is a reference and constness doesn't reach through it.
class FakeMachine final : public control::Machine {
public:
    FakeMachine(std::optional<bool> on, bool supports, std::optional<std::string> auth_failure, Calls& calls)
        : on_(on), supports_(supports), auth_failure_(std::move(auth_failure)), calls_(calls) {}
    std::optional<bool> filevault_on() const override { return on_; }
    bool supports_authrestart() const override { return supports_; }
    // For both restart methods an empty optional means success and a text is the reason for
    // failure, so an auth_failure of nullopt makes this one succeed.
    std::optional<std::string> authrestart(const std::string& plist) const override {
        ++calls_.authrestarts;
        calls_.last_plist = plist;
        return auth_failure_;
    }
    std::optional<std::string> restart() const override {
        ++calls_.restarts;
        return std::nullopt;
    }

private:
    std::optional<bool> on_;
    bool supports_;
    std::optional<std::string> auth_failure_;
    Calls& calls_;
};

// One row: the first three fields set up the machine, where an empty `on` means the disk state
// couldn't be read, then come the request line and the complete reply expected for it.
struct Case {
    std::optional<bool> on;
    bool supports;
    std::optional<std::string> auth_failure;
    std::string line;
    std::string answer;
};

TEST(Decide, AnswersEveryRequestAsTheMachineAllows) {
    // One answer for whatever doesn't parse as a restart request: an empty line, trailing text, a
    // repeated key, a null or an empty array.
    const std::string unknown =
        R"({"ok":false,"error":"Quillmere Host asked for something the network service doesn't know.","code":"failed"})";
    const std::string needed =
        R"({"ok":false,"error":"A disk of this computer is unlocked by a passphrase at boot: the passphrase is needed to restart it.","code":"password-needed"})";
    const std::string bad_user = R"({"ok":false,"error":"That user name or password can't be used.","code":"failed"})";
    // With no passphrase disk the credentials aren't looked at, and an extra field does no harm.
    // `[{}]` restarts just as `{"restart":{}}` does, while `[]` doesn't. With one, an empty or
    // absent password asks for it, but a password without a user name is refused. The length
    // limits are tested from both sides: a name of 255 characters and a password of 1024 pass, 256
    // and 1025 don't. Control characters are refused beyond ASCII too, as U+0085 shows. A failure
    // text that mentions authentication, in whatever case, becomes wrong-password; other texts are
    // passed on.
    const std::vector<Case> table = {
        {false, false, {}, R"({"restart":{}})", R"({"ok":true})"},
        {false, false, {}, R"({"restart":{"user":"x","password":"y","other":1}})", R"({"ok":true})"},
        {false, false, {}, R"([{}])", R"({"ok":true})"},
        {false, false, {}, "{}", unknown},
        {false, false, {}, R"({"restart":null})", unknown},
        {false, false, {}, "", unknown},
        {false, false, {}, R"({"restart":{}} x)", unknown},
        {false, false, {}, R"({"restart":{},"restart":{}})", unknown},
        {false, false, {}, R"({"restart":{"user":null}})", unknown},
        {false, false, {}, "[]", unknown},
        {std::nullopt, true, {}, R"({"restart":{}})",
         R"({"ok":false,"error":"This computer couldn't tell whether a disk of it asks for a passphrase at boot (/etc/crypttab can't be read), so it didn't restart (it could be left waiting for the passphrase).","code":"unsupported"})"},
        {true, false, {}, R"({"restart":{"user":"a","password":"b"}})",
         R"({"ok":false,"error":"This computer has a disk unlocked by a passphrase at boot (/etc/crypttab), and it can't restart past that prompt, so it would wait there after restarting.","code":"unsupported"})"},
        {true, true, {}, R"({"restart":{}})", needed},
        {true, true, {}, R"({"restart":{"user":"a","password":""}})", needed},
        {true, true, {}, R"({"restart":{"password":"p"}})", bad_user},
        {true, true, {}, R"({"restart":{"user":"a\tb","password":"p"}})", bad_user},
        {true, true, {}, "{\"restart\":{\"user\":\"a\",\"password\":\"p\u0085\"}}", bad_user},
        {true, true, {}, R"({"restart":{"user":")" + std::string(256, 'u') + R"(","password":"p"}})", bad_user},
        {true, true, {}, R"({"restart":{"user":")" + std::string(255, 'u') + R"(","password":")" + std::string(1024, 'p') + R"("}})",
         R"({"ok":true})"},
        {true, true, {}, R"({"restart":{"user":"a","password":")" + std::string(1025, 'p') + R"("}})", bad_user},
        {true, true, std::string("Error: AUTHENTICATION failed"), R"({"restart":{"user":"a","password":"p"}})",
         R"({"ok":false,"error":"This computer didn't accept that password.","code":"wrong-password"})"},
        {true, true, std::string("fdesetup failed"), R"({"restart":{"user":"a","password":"p"}})",
         R"({"ok":false,"error":"Unlocking the disk didn't restart this computer: fdesetup failed","code":"failed"})"},
    };
    for (const auto& c : table) {
        // Each row gets its own Shared: the rate limit is kept there, so with a common one the
        // rows after the third restart would be answered too-many.
        Calls calls;
        control::Shared shared(std::make_unique<FakeMachine>(c.on, c.supports, c.auth_failure, calls));
        EXPECT_EQ(control::decide(c.line, shared).line(), c.answer) << c.line.substr(0, 80);
        // The busy flag must be down again after refusals and failures as well as successes, or
        // one bad request would block later restarts.
        EXPECT_FALSE(shared.busy.load());
    }
}

// Runs once per path: with the disk flag off, decide() reaches restart() and ignores the
// credentials; with it on, the same line reaches authrestart().
TEST(Decide, AFourthAttemptWithinAMinuteIsRefusedOnEitherPath) {
    for (bool on : {false, true}) {
        Calls calls;
        control::Shared shared(std::make_unique<FakeMachine>(on, true, std::nullopt, calls));
        const std::string line = R"({"restart":{"user":"a","password":"p"}})";
        // Refusals before the rate limit don't count.
        if (on) {
            EXPECT_EQ(control::decide(R"({"restart":{}})", shared).code, "password-needed");
        }
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(control::decide(line, shared).ok);
        auto fourth = control::decide(line, shared);
        // Both paths give the same code and differ only in the text.
        EXPECT_EQ(fourth.code, "too-many");
        EXPECT_EQ(fourth.error, on ? "Too many tries. Wait a minute and try again."
                                   : "Too many restarts. Wait a minute and try again.");
        // Still three after four requests: the refused one never reached the machine. The sum
        // serves both paths, as each raises only one of the two counters.
        EXPECT_EQ(calls.restarts + calls.authrestarts, 3);
    }
}

TEST(Decide, ASecondRequestWhileOneIsDecidedIsBusy) {
    Calls calls;
    control::Shared shared(std::make_unique<FakeMachine>(false, false, std::nullopt, calls));
    // Raised by hand to stand for another request in progress. decide() must leave a flag it
    // didn't raise itself, or it would let a third request in beside the first.
    shared.busy = true;
    EXPECT_EQ(control::decide(R"({"restart":{}})", shared).line(),
              R"({"ok":false,"error":"This computer is already handling a restart.","code":"busy"})");
    EXPECT_TRUE(shared.busy.load());
    EXPECT_EQ(calls.restarts, 0);
}

// A machine whose restart waits until the test lets it go.
class SlowMachine final : public control::Machine {
public:
    std::optional<bool> filevault_on() const override { return false; }
    bool supports_authrestart() const override { return false; }
    std::optional<std::string> authrestart(const std::string&) const override { return std::nullopt; }
    std::optional<std::string> restart() const override {
        // A handshake with the test: restart() reports that it has begun, then sleeps. The wait
        // gives up the mutex, so the test can take it to set `released`, and the condition guards
        // against waking early.
        std::unique_lock lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return std::nullopt;
    }
    // Mutable because restart() is const but has to lock, signal and set `started`. `released`
    // needs no such mark: restart() only reads it, and the test writes it through a non-const
    // reference.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    mutable bool started = false;
    bool released = false;
};

TEST(Decide, OnlyARestartUnderWayAnswersBusy) {
    auto owned = std::make_unique<SlowMachine>();
    // Taken before the pointer is moved away. The object itself stays where it is on the heap, so
    // the reference holds for as long as `shared` does.
    SlowMachine& machine = *owned;
    control::Shared shared(std::move(owned));
    const std::vector<std::string> malformed = {"", "\n", "{", "[]", "{\"restart\":5}", "{\"other\":1}",
                                                std::string(9000, 'x'), "{\"restart\":{\"user\":7}}"};
    // Sends fifty malformed lines at once, going round the eight samples by i % 8. The vector gets
    // its full size before a thread starts, so each thread writes its own element and no lock is
    // needed.
    const auto flood = [&](std::vector<std::string>& codes) {
        std::vector<std::thread> threads;
        codes.assign(50, "");
        for (std::size_t i = 0; i < codes.size(); ++i)
            threads.emplace_back([&, i] { codes[i] = control::decide(malformed[i % malformed.size()], shared).code; });
        for (auto& t : threads) t.join();
    };
    std::vector<std::string> codes;
    flood(codes);  // nothing under way
    // None of the fifty is told busy because of the others, so a malformed line doesn't take the
    // flag even for a moment. They use up no attempts either, as the restart below is still
    // allowed.
    EXPECT_EQ(codes, std::vector<std::string>(50, "failed"));

    std::thread restart([&] { EXPECT_TRUE(control::decide(R"({"restart":{}})", shared).ok); });
    {
        std::unique_lock lock(machine.mutex);
        // Holds the second flood back until the restart is inside the machine, with the busy flag
        // up. If it got there first, `started` is already true and the wait returns at once.
        machine.changed.wait(lock, [&] { return machine.started; });
    }
    flood(codes);  // while a restart is under way
    EXPECT_EQ(codes, std::vector<std::string>(50, "failed"));
    EXPECT_EQ(control::decide(R"({"restart":{}})", shared).code, "busy");
    {
        // Set under the mutex, so the change can't fall between the other thread's check of
        // `released` and its going to sleep, where the wake-up would be lost.
        std::lock_guard lock(machine.mutex);
        machine.released = true;
    }
    machine.changed.notify_all();
    // The flag is lowered on the other thread, so it can be checked only after the join.
    restart.join();
    EXPECT_FALSE(shared.busy.load());
}

// The limiter is handed the time, so a minute's behaviour is tested without waiting.
TEST(Limiter, AnAttemptCountsForSixtySeconds) {
    control::Limiter limiter;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    EXPECT_TRUE(limiter.allow(t0));
    EXPECT_TRUE(limiter.allow(t0 + 10s));
    EXPECT_TRUE(limiter.allow(t0 + 20s));
    // The attempts at 0, 10 and 20 s all still count, so this one is refused.
    EXPECT_FALSE(limiter.allow(t0 + 59s));
    // At exactly 60 s the first attempt has expired, leaving those at 10 and 20 s. The refusal at
    // 59 s wasn't recorded, or there would be three again and this would fail.
    EXPECT_TRUE(limiter.allow(t0 + 60s));
    // Attempts at 10, 20 and 60 s count here. One second later the one at 10 s drops out and there
    // is room again.
    EXPECT_FALSE(limiter.allow(t0 + 69s));
    EXPECT_TRUE(limiter.allow(t0 + 70s));
}

TEST(Plist, EscapesMarkupCharacters) {
    // The two values together hold all five characters that XML reserves, so each replacement is
    // checked once, in the user name or in the password.
    const auto text = control::plist("me&you", "<p>\"'");
    EXPECT_NE(text.find("<key>Username</key><string>me&amp;you</string><key>Password</key>"
                        "<string>&lt;p&gt;&quot;&apos;</string>"),
              std::string::npos);
    EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist"));
}

TEST(Handle, AnswersOneLineOverTheConnection) {
    Calls calls;
    control::Shared shared(std::make_unique<FakeMachine>(false, false, std::nullopt, calls));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The newline ends the request and the rest must not be parsed: the same object followed by
    // other text on its own line is refused in the table above.
    const std::string request = "{\"restart\":{}}\nignored after the line";
    ASSERT_EQ(::write(fds[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // handle() takes one off this count when it ends but doesn't add it, so the test adds it as
    // the accepting side would. Without this the final check for 0 would fail.
    shared.connections = 1;
    std::thread t([&] { control::handle(fds[0], shared); });
    std::string got;
    char buf[256];
    // Reads until end of stream, which comes once handle() has closed its end, so the loop also
    // shows that the connection isn't left open.
    ssize_t n;
    while ((n = ::read(fds[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    t.join();
    ::close(fds[1]);
    // The test runs as root or not: a caller that is neither root nor in the group gets nothing.
    if (::geteuid() == 0) {
        EXPECT_EQ(got, "{\"ok\":true}\n");
        EXPECT_EQ(calls.restarts, 1);
    } else {
        EXPECT_EQ(got, "");
    }
    EXPECT_EQ(shared.connections.load(), 0);
}

// A caller that connects and leaves without a byte asked nothing: no answer, nothing decided,
// nothing logged (`quillmered status` looks this way whether the service runs).
TEST(Handle, AConnectionThatSendsNothingIsNoRequest) {
    Calls calls;
    control::Shared shared(std::make_unique<FakeMachine>(false, false, std::nullopt, calls));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::shutdown(fds[1], SHUT_WR);
    // No thread is needed here: the write side is already shut, so handle() meets end of stream at
    // once instead of waiting for a line.
    shared.connections = 1;
    testing::internal::CaptureStderr();
    control::handle(fds[0], shared);
    const std::string logged = testing::internal::GetCapturedStderr();
    char c;
    // A read of 0 is end of stream, so the connection was closed without a byte of answer.
    EXPECT_EQ(::read(fds[1], &c, 1), 0);
    ::close(fds[1]);
    if (::geteuid() == 0) { EXPECT_EQ(logged, ""); }
    EXPECT_EQ(calls.restarts, 0);
    EXPECT_EQ(shared.connections.load(), 0);
}

TEST(Listen, TurnsAwayConnectionsBeyondEightAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "the caller check answers only root or the service group";
    // A listening socket on an abstract address, so nothing is left on disk.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sun_path starts with a null byte, which on Linux marks an abstract address. The
    // name is therefore copied in from the second byte.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "qm-control-test-" + std::to_string(::getpid());
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // An abstract name has no terminator and is as long as the length given, so this counts the
    // leading null and the name exactly; the full structure size would make it a different
    // address.
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(listener, 64), 0);
    Calls calls;
    auto shared = std::make_shared<control::Shared>(std::make_unique<FakeMachine>(false, false, std::nullopt, calls));
    ASSERT_TRUE(control::listen(listener, shared));
    auto connect_one = [&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
        return fd;
    };
    std::vector<int> idle;
    // These send nothing, so each handler keeps waiting for its line and holds its place.
    for (int i = 0; i < control::max_connections; ++i) idle.push_back(connect_one());
    // connect() succeeds once the connection is queued, before it is accepted, so the count is
    // polled, for about a second at most.
    for (int i = 0; i < 200 && shared->connections.load() < control::max_connections; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(shared->connections.load(), control::max_connections);
    // The ninth is closed at once, unanswered.
    int surplus = connect_one();
    // If the surplus connection were kept open, the read would fail after two seconds with -1
    // instead of hanging the test, so a 0 can only mean it was closed.
    timeval tv{2, 0};
    ::setsockopt(surplus, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    EXPECT_EQ(::read(surplus, &c, 1), 0);
    ::close(surplus);
    for (int fd : idle) {
        // A lone newline is an empty request and gets an answer, unlike a connection that sends no
        // byte at all.
        EXPECT_EQ(::write(fd, "\n", 1), 1);
        ::shutdown(fd, SHUT_WR);
    }
    for (int fd : idle) {
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
        // Empty lines ask for no restart: each is refused for itself, never as busy.
        EXPECT_TRUE(got.starts_with("{\"ok\":false,") && got.ends_with("\"code\":\"failed\"}\n")) << got;
        ::close(fd);
    }
    // Places are given back a little after the answers arrive. Connecting sooner could make this
    // one a surplus connection and have it closed unanswered.
    for (int i = 0; i < 200 && shared->connections.load() > 0; ++i) std::this_thread::sleep_for(5ms);
    int fd = connect_one();
    const std::string line = "{\"restart\":{}}\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // The eight refused lines before it used up none of the three attempts a minute.
    EXPECT_EQ(got, "{\"ok\":true}\n");
    EXPECT_EQ(calls.restarts, 1);
}

TEST(Run, ReadsATalkativeCommandToTheEnd) {
    // The output is far larger than a pipe holds, so run() must read while the command is running,
    // or both would wait for each other until the limit.
    auto r = control::run("/bin/sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' x; echo oops >&2; exit 3"}, std::nullopt,
                          10);
    ASSERT_TRUE(r.ran) << r.failure;
    // A non-zero exit still counts as having run: `ran` is set and only `success` is false.
    EXPECT_FALSE(r.ran->success);
    // The million bytes plus the four of "oops": the error stream is added after the output and
    // its newline trimmed.
    EXPECT_EQ(r.ran->output.size(), 1000000u + 4);
    EXPECT_TRUE(r.ran->output.ends_with("oops"));
}

TEST(Run, PassesInputAndTrimsOutput) {
    auto r = control::run("/bin/cat", {}, std::string("  secret \xff\n"), 10);
    ASSERT_TRUE(r.ran) << r.failure;
    EXPECT_TRUE(r.ran->success);
    // Both leading spaces and the newline are gone, and the byte FF, which is never valid UTF-8,
    // has become the replacement character U+FFFD, three bytes long.
    EXPECT_EQ(r.ran->output, "secret \xEF\xBF\xBD");
}

TEST(Run, KillsACommandAtItsLimitAndReportsMissingPrograms) {
    auto r = control::run("/bin/sleep", {"30"}, std::nullopt, 1);
    // `ran` stays empty both for a command stopped at its limit and for one that couldn't be
    // started; `failure` tells which.
    EXPECT_FALSE(r.ran);
    EXPECT_EQ(r.failure, "/bin/sleep didn't finish in 1 s");
    auto missing = control::run("/nonexistent/tool", {}, std::nullopt, 1);
    EXPECT_FALSE(missing.ran);
    EXPECT_EQ(missing.failure, "No such file or directory");
}

TEST(ThisMachine, ReadsTheBootPassphraseFromCrypttabAndRestartsThroughShutdown) {
    qm::test::TempDir dir;
    struct C {
        std::string crypttab;
        bool on;
    };
    // An entry counts when its third field is "none" or is absent, as in the swap row. A key file
    // there unlocks the disk without a prompt, and comment lines don't count even if they contain
    // "none".
    const std::vector<C> table = {
        {"", false},
        {"# root UUID=x none luks\n", false},
        {"data UUID=1 /etc/keys/data.key luks\n", false},
        {"root UUID=1 none luks\n", true},
        {"swap /dev/sda2\n", true},
    };
    for (const auto& c : table) {
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // ThisMachine reads it, and opening it again empties the file for the next row.
        std::ofstream(dir.file("crypttab")) << c.crypttab;
        control::ThisMachine m(control::run, dir.file("crypttab"));
        EXPECT_EQ(m.filevault_on(), c.on) << c.crypttab;
    }
    // A missing file means no such disk, a definite false rather than the empty optional that
    // stands for "couldn't tell".
    EXPECT_EQ(control::ThisMachine(control::run, dir.file("missing")).filevault_on(), false);

    std::vector<std::string> seen;
    control::ThisMachine m(
        [&](const std::string& program, const std::vector<std::string>& args, const std::optional<std::string>&, int limit) {
            seen.push_back(program);
            for (const auto& a : args) seen.push_back(a);
            seen.push_back(std::to_string(limit));
            // The command ran but failed, so restart() must hand on its output as the reason.
            return control::RunResult{control::Ran{false, "Failed to set wall message"}, {}};
        },
        dir.file("crypttab"));
    EXPECT_EQ(m.restart(), "Failed to set wall message");
    // Program, arguments and time limit in one list. The +1 has shutdown wait a minute, and the
    // command itself gets 10 s.
    EXPECT_EQ(seen, (std::vector<std::string>{"/sbin/shutdown", "-r", "+1", "10"}));
    EXPECT_FALSE(m.supports_authrestart());
}

}  // namespace
