#include "host/services/scripts/script_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "tests/support/test_env.h"

namespace qm::host::scripts {
namespace {

using files::ScriptKind;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Login shells read the profile under HOME: the tests give them an empty one.
struct CleanHome {
    test::TempDir dir;
    CleanHome() { ::setenv("HOME", dir.path().c_str(), 1); }
};

// Only this test's own processes count: other tests beside it may run the same commands.
bool processWithArgs(const std::string& args) { return test::descendant_running(args, true); }

TEST(ScriptRunner, OutputStatusAndErrors) {
    CleanHome home;
    ScriptRunner runner;
    struct Case {
        std::string source;
        std::optional<std::int32_t> exitCode;
        std::size_t size;
        bool truncated;
        std::string start;
    };
    const Case cases[] = {
        {"printf a; printf b >&2; printf c; exit 3", 3, 3, false, "abc"},
        {"head -c 200000 /dev/zero | tr '\\0' x; printf END", 0, 65536, true, "xxx"},
        {"head -c 65536 /dev/zero | tr '\\0' y", 0, 65536, false, "yyy"},
        {"kill -KILL $$", std::nullopt, 0, false, ""},
    };
    for (const auto& c : cases) {
        const auto result = runner.run(ScriptKind::shell, c.source, 30, "dev");
        EXPECT_EQ(result.exitCode, c.exitCode) << c.source;
        EXPECT_EQ(result.output.size(), c.size) << c.source;
        EXPECT_EQ(result.truncated, c.truncated) << c.source;
        EXPECT_EQ(result.error, std::nullopt) << c.source;
        EXPECT_EQ(std::string(result.output.begin(), result.output.begin() + std::min<std::size_t>(3, result.output.size())),
                  c.start);
    }
    const auto big = runner.run(ScriptKind::shell, "head -c 200000 /dev/zero | tr '\\0' x; printf END", 30, "dev");
    EXPECT_EQ(std::string(big.output.end() - 3, big.output.end()), "END");

    const auto other = runner.run(ScriptKind::appleScript, "display dialog \"x\"", 30, "dev");
    EXPECT_EQ(other.exitCode, std::nullopt);
    EXPECT_TRUE(other.output.empty());
    ASSERT_TRUE(other.error);
    EXPECT_NE(other.error->find("/usr/bin/osascript"), std::string::npos) << *other.error;
}

// A descriptor the host holds without close-on-exec (Asio's sockets are made that way) never
// reaches a script: a listener inherited by a script would keep its port after the host let go.
TEST(ScriptRunner, ScriptsInheritOnlyTheirStandardStreams) {
    CleanHome home;
    ScriptRunner runner;
    const int held = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(held, 3);
    const auto result = runner.run(ScriptKind::shell,
                                   "if [ -e /proc/$$/fd/" + std::to_string(held) + " ]; then echo open; else echo closed; fi",
                                   30, "dev");
    ::close(held);
    EXPECT_EQ(std::string(result.output.begin(), result.output.end()), "closed\n");
}

TEST(ScriptRunner, TimeLimitEndsTheWholeSession) {
    test::adopt_orphans();
    CleanHome home;
    ScriptRunner runner;
    const auto start = Clock::now();
    const auto result = runner.run(ScriptKind::shell, "sh -c 'sleep 3007 & sleep 30'", 2.5, "dev");
    const double took = secondsSince(start);
    EXPECT_GE(took, 2.4);
    EXPECT_LT(took, 4.5);
    EXPECT_EQ(result.error, "Stopped after 2 seconds.");
    EXPECT_EQ(result.exitCode, std::nullopt);  // ended by a signal
    // What the killed session started goes with it (a moment may pass before it has).
    for (int i = 0; i < 100 && processWithArgs("sleep 3007"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(processWithArgs("sleep 3007"));

    struct Bound {
        double asked, applied;
    };
    const Bound bounds[] = {{std::nan(""), 1}, {-5, 1}, {0, 1}, {0.5, 1}, {2.5, 2.5},
                            {std::numeric_limits<double>::infinity(), 2147483647.0}, {1e300, 2147483647.0}};
    for (const auto& b : bounds) EXPECT_EQ(ScriptRunner::boundedTimeout(b.asked), b.applied) << b.asked;

    const auto nanStart = Clock::now();
    const auto nan = runner.run(ScriptKind::shell, "sleep 20", std::nan(""), "dev");
    EXPECT_LT(secondsSince(nanStart), 3);
    EXPECT_EQ(nan.error, "Stopped after 1 seconds.");
}

TEST(ScriptRunner, SurvivorsOfTermAreKilledAndCancelReachesGrandchildren) {
    CleanHome home;
    ScriptRunner runner({"", "/usr/bin/osascript", 0.5});
    const auto start = Clock::now();
    const auto stubborn = runner.run(ScriptKind::shell, "trap '' TERM; sh -c \"trap '' TERM; sleep 3008\"", 1, "dev");
    EXPECT_LT(secondsSince(start), 3.5);
    EXPECT_EQ(stubborn.error, "Stopped after 1 seconds.");
    EXPECT_FALSE(processWithArgs("sleep 3008"));

    auto pending = std::async(std::launch::async, [&] {
        return runner.run(ScriptKind::shell, "sh -c 'sleep 3009 & sleep 30'; echo never", 60, "dev");
    });
    for (int i = 0; i < 100 && !processWithArgs("sleep 3009"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    runner.cancel("other");  // another device's cancel changes nothing
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    runner.cancel("dev");
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto cancelled = pending.get();
    EXPECT_EQ(cancelled.error, std::nullopt);
    EXPECT_EQ(cancelled.exitCode, std::nullopt);
    EXPECT_FALSE(processWithArgs("sleep 3009"));
    runner.cancel("nobody");
}

TEST(ScriptRunner, FourAtOncePerDevice) {
    CleanHome home;
    ScriptRunner runner;
    std::vector<std::future<ScriptRunner::Result>> four;
    test::TempDir marks;
    for (int i = 0; i < 4; ++i) {
        four.push_back(std::async(std::launch::async, [&, i] {
            return runner.run(ScriptKind::shell, "touch " + marks.file(std::to_string(i)) + "; sleep 30", 60, "dev");
        }));
    }
    for (int i = 0; i < 200; ++i) {
        if (test::shell("ls " + marks.path() + " | wc -l").output == "4\n") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto fifth = runner.run(ScriptKind::shell, "echo hi", 60, "dev");
    EXPECT_EQ(fifth.error, "Too many scripts running.");
    EXPECT_EQ(fifth.exitCode, std::nullopt);
    const auto otherDevice = runner.run(ScriptKind::shell, "echo hi", 60, "other");
    EXPECT_EQ(otherDevice.exitCode, 0);
    EXPECT_EQ(std::string(otherDevice.output.begin(), otherDevice.output.end()), "hi\n");
    runner.cancelAll();
    for (auto& f : four) EXPECT_EQ(f.get().error, std::nullopt);
    EXPECT_EQ(runner.run(ScriptKind::shell, "exit 0", 60, "dev").exitCode, 0);
}

}  // namespace
}  // namespace qm::host::scripts
