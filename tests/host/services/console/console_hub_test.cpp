#include "host/services/console/console_hub.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/test_env.h"

namespace qm::host::console {
namespace {

using namespace std::chrono_literals;
namespace text = wire::msg::console_text;

// A device channel that records what the consoles send it.
class Recorder : public ConsoleChannel {
public:
    void send(const wire::msg::ConsoleOutput& m) override {
        if (sendDelay.count() > 0) std::this_thread::sleep_for(sendDelay);  // a channel slow to take it
        add([&] { outputs.push_back(m); });
    }
    void send(const wire::msg::ConsoleEnded& m) override {
        add([&] {
            ended.push_back(m);
            outputsWhenEnded = outputs.size();
        });
    }
    void send(const wire::msg::Consoles& m) override { add([&] { lists.push_back(m); }); }
    std::size_t pendingSendBytes() const override { return pending.load(); }
    std::string peerName() const override { return "Test Phone"; }
    std::atomic<std::size_t> pending{0};
    std::chrono::milliseconds sendDelay{0};

    std::string text() {
        std::lock_guard guard(lock);
        std::string out;
        for (const auto& o : outputs) out.append(o.data.begin(), o.data.end());
        return out;
    }
    template <class Predicate>
    bool waitFor(Predicate done, std::chrono::milliseconds limit = 20s) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return done(); });
    }
    bool waitForText(const std::string& needle) {
        return waitFor([&] {
            std::string all;
            for (const auto& o : outputs) all.append(o.data.begin(), o.data.end());
            return all.find(needle) != std::string::npos;
        });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<wire::msg::ConsoleOutput> outputs;
    std::vector<wire::msg::ConsoleEnded> ended;
    std::size_t outputsWhenEnded = 0;
    std::vector<wire::msg::Consoles> lists;

private:
    template <class F>
    void add(F f) {
        {
            std::lock_guard guard(lock);
            f();
        }
        changed.notify_all();
    }
};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

wire::msg::ConsoleOpen openRequest(const coding::Uuid& id, std::int64_t cols = 80, std::int64_t rows = 24,
                                   std::uint64_t received = 0) {
    return {id, cols, rows, received};
}

// Shells start in a home of the test's own, so no profile of the machine runs in them.
struct HubFixture : ::testing::Test {
    test::TempDir home;
    bool homeSet = ::setenv("HOME", home.path().c_str(), 1) == 0;
    std::shared_ptr<ConsoleHub> hub = makeHub(true);
    bool allowed = true;

    std::shared_ptr<ConsoleHub> makeHub(bool) {
        ConsoleHub::Settings settings;
        settings.consoleAllowed = [this] { return allowed; };
        settings.shell.home = home.path();
        settings.shell.killGrace = 1500ms;
        return ConsoleHub::make(settings);
    }
    void TearDown() override {
        hub->closeAll("");
        for (int i = 0; i < 100 && hub->count() > 0; ++i) std::this_thread::sleep_for(50ms);
    }
};

std::string loginShellName() {
    const passwd* pw = ::getpwuid(::getuid());
    std::string shell = pw && pw->pw_shell && ::access(pw->pw_shell, X_OK) == 0 ? pw->pw_shell : "/bin/sh";
    return "-" + shell.substr(shell.rfind('/') + 1);
}

// Only this test's own processes count: other tests beside it may run the same commands. A
// process just told to end may take a moment to go.
bool processWithArgs(const std::string& args) { return test::descendant_running(args, true); }
bool goneSoon(const std::string& args) {
    for (int i = 0; i < 100 && processWithArgs(args); ++i) std::this_thread::sleep_for(20ms);
    return !processWithArgs(args);
}

TEST_F(HubFixture, LoginShellWithItsEnvironmentSizeAndExitStatus) {
    auto phone = std::make_shared<Recorder>();
    const auto id = coding::Uuid::random();
    ::testing::internal::CaptureStdout();
    hub->open(openRequest(id, 0, 0), "FP-A", phone);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("console: started "), std::string::npos) << log;
    EXPECT_NE(log.find(") for Test Phone, 0x0"), std::string::npos) << log;

    hub->input({id, bytes("stty size; echo $TERM $COLORTERM $TERM_PROGRAM $QUILLMERE_CONSOLE; ps -o args= -p $$\n")}, "FP-A");
    EXPECT_TRUE(phone->waitForText("xterm-256color truecolor Quillmere 1")) << phone->text();
    EXPECT_TRUE(phone->waitForText("\n" + loginShellName())) << phone->text();
    EXPECT_NE(phone->text().find("2 10"), std::string::npos) << phone->text();

    hub->input({id, bytes("exit 3\n")}, "FP-B");  // another device's input goes nowhere
    EXPECT_FALSE(phone->waitFor([&] { return !phone->ended.empty(); }, 500ms));
    hub->input({id, bytes("exit 3\n")}, "FP-A");
    ASSERT_TRUE(phone->waitFor([&] { return !phone->ended.empty(); }));
    EXPECT_EQ(phone->ended[0].status, 3);
    EXPECT_EQ(phone->ended[0].reason, std::nullopt);
    for (int i = 0; i < 100 && hub->count() > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(hub->count(), 0u);
}

TEST_F(HubFixture, ReattachReplaysWhatIsKeptInPieces) {
    auto first = std::make_shared<Recorder>();
    const auto id = coding::Uuid::random();
    hub->open(openRequest(id), "FP-A", first);
    hub->input({id, bytes("seq 1 100000; echo DONE$((40+2))\n")}, "FP-A");
    ASSERT_TRUE(first->waitForText("DONE42"));
    std::this_thread::sleep_for(500ms);  // and the prompt after it
    const std::string live = first->text();

    // Offsets of the live stream are contiguous from 0.
    std::uint64_t expected = 0;
    for (const auto& o : first->outputs) {
        EXPECT_EQ(o.offset, expected);
        expected += o.data.size();
    }

    hub->detach(first.get());
    auto again = std::make_shared<Recorder>();
    hub->open(openRequest(id, 80, 24, 0), "FP-A", again);  // same size: no redraw
    ASSERT_FALSE(again->outputs.empty());
    const std::uint64_t total = live.size();
    const std::uint64_t start = again->outputs.front().offset;
    const std::uint64_t held = total - start;
    EXPECT_GE(held, 524288u);
    EXPECT_LE(held, 655360u);
    std::uint64_t at = start;
    for (const auto& o : again->outputs) {
        EXPECT_LE(o.data.size(), 262144u);
        EXPECT_EQ(o.offset, at);
        EXPECT_TRUE(std::string(o.data.begin(), o.data.end()) == live.substr(at, o.data.size())) << "at " << at;
        at += o.data.size();
    }
    EXPECT_EQ(at, total);

    auto upToDate = std::make_shared<Recorder>();
    hub->open(openRequest(id, 80, 24, total), "FP-A", upToDate);
    EXPECT_TRUE(upToDate->outputs.empty());
    // The shell follows its newest channel: new output goes there only.
    hub->input({id, bytes("echo NEW$((1+1))\n")}, "FP-A");
    EXPECT_TRUE(upToDate->waitForText("NEW2"));
    EXPECT_EQ(upToDate->outputs.front().offset, total);
    EXPECT_TRUE(first->text() == live);
}

// A device that comes back in the middle of a burst gets the rest once, from where it asked, with
// nothing missed or repeated while output is on its way; the end comes after the last byte.
TEST_F(HubFixture, AReattachDuringABurstAndTheEndKeepTheOutputWhole) {
    auto first = std::make_shared<Recorder>();
    const auto id = coding::Uuid::random();
    hub->open(openRequest(id), "FP-A", first);
    hub->input({id, bytes("seq 1 300000; exit 5\n")}, "FP-A");
    ASSERT_TRUE(first->waitForText("\n20000\r\n"));
    const std::string before = first->text();

    auto again = std::make_shared<Recorder>();
    again->sendDelay = 20ms;  // the shell is gone while much of its output is still on its way
    hub->open(openRequest(id, 80, 24, before.size()), "FP-A", again);
    ASSERT_TRUE(again->waitFor([&] { return !again->ended.empty(); }));
    std::lock_guard guard(again->lock);
    EXPECT_EQ(again->ended.size(), 1u);
    EXPECT_EQ(again->ended[0].status, 5);
    EXPECT_EQ(again->outputsWhenEnded, again->outputs.size()) << "output came after the end";
    ASSERT_FALSE(again->outputs.empty());
    EXPECT_EQ(again->outputs.front().offset, before.size());
    std::string whole = before;
    for (const auto& o : again->outputs) {
        ASSERT_EQ(o.offset, whole.size());
        whole.append(o.data.begin(), o.data.end());
    }
    // Every number once, in order, whichever channel carried it.
    const auto from = whole.find("\r1\r\n");  // after the echo of the line
    ASSERT_NE(from, std::string::npos) << whole.substr(0, 200);
    std::size_t at = from + 1, expected = 1;
    while (expected <= 300000) {
        const std::string line = std::to_string(expected) + "\r\n";
        ASSERT_EQ(whole.compare(at, line.size(), line), 0) << "at " << expected;
        at += line.size();
        ++expected;
    }
}

TEST_F(HubFixture, RefusalsAndList) {
    auto phone = std::make_shared<Recorder>();
    const auto id = coding::Uuid::random();
    hub->open(openRequest(id), "FP-A", phone);
    auto other = std::make_shared<Recorder>();
    hub->open(openRequest(id), "FP-B", other);
    hub->open(openRequest(coding::Uuid::random(), 80, 24, 5), "FP-B", other);
    for (int i = 0; i < 11; ++i) hub->open(openRequest(coding::Uuid::random()), "FP-A", phone);
    const auto thirteenth = coding::Uuid::random();
    hub->open(openRequest(thirteenth), "FP-A", phone);
    allowed = false;
    const auto whileOff = coding::Uuid::random();
    hub->open(openRequest(whileOff), "FP-B", other);
    allowed = true;
    hub->open(openRequest(coding::Uuid::random()), "FP-B", other);  // the other device still may

    ASSERT_EQ(other->ended.size(), 3u);
    EXPECT_EQ(other->ended[0].id, id);
    EXPECT_EQ(other->ended[0].reason, std::string(text::otherDevice));
    EXPECT_EQ(other->ended[0].status, std::nullopt);
    EXPECT_EQ(other->ended[1].reason, std::string(text::notRunning));
    EXPECT_EQ(other->ended[2].id, whileOff);
    EXPECT_EQ(other->ended[2].reason, std::string(text::consoleOff));
    ASSERT_EQ(phone->ended.size(), 1u);
    EXPECT_EQ(phone->ended[0].id, thirteenth);
    EXPECT_EQ(phone->ended[0].reason, std::string(text::tooManyShells));
    EXPECT_EQ(hub->count(), 13u);

    hub->list("FP-A", phone);
    hub->list("FP-C", phone);
    ASSERT_EQ(phone->lists.size(), 2u);
    ASSERT_EQ(phone->lists[0].consoles.size(), 12u);
    EXPECT_EQ(phone->lists[0].consoles[0].id, id);
    EXPECT_EQ(phone->lists[0].consoles[0].title, "~");
    EXPECT_TRUE(phone->lists[1].consoles.empty());
}

TEST_F(HubFixture, RevokingAccessEndsTheShellAndEverythingItStarted) {
    test::adopt_orphans();
    auto phone = std::make_shared<Recorder>();
    const auto id = coding::Uuid::random();
    hub->open(openRequest(id), "FP-A", phone);
    hub->input({id, bytes("sleep 1007 & nohup sleep 1008 >/dev/null 2>&1 & echo STARTED$((1+1))\n")}, "FP-A");
    ASSERT_TRUE(phone->waitForText("STARTED2"));
    for (int i = 0; i < 100 && !(processWithArgs("sleep 1007") && processWithArgs("sleep 1008")); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(processWithArgs("sleep 1007"));
    ASSERT_TRUE(processWithArgs("sleep 1008"));

    hub->close("FP-B", std::string(text::accessRemoved));  // another device's shells only
    EXPECT_FALSE(phone->waitFor([&] { return !phone->ended.empty(); }, 300ms));
    hub->close("FP-A", std::string(text::accessRemoved));
    ASSERT_TRUE(phone->waitFor([&] { return !phone->ended.empty(); }, 10s));
    EXPECT_EQ(phone->ended[0].reason, std::string(text::accessRemoved));
    EXPECT_TRUE(goneSoon("sleep 1007"));
    EXPECT_TRUE(goneSoon("sleep 1008"));
    hub->input({id, bytes("echo late\n")}, "FP-A");  // nothing to write to any more
}

TEST_F(HubFixture, DetachedShellsAreEndedAfterAnHour) {
    auto phone = std::make_shared<Recorder>();
    const auto attached = coding::Uuid::random();
    const auto detached = coding::Uuid::random();
    auto keep = std::make_shared<Recorder>();
    hub->open(openRequest(attached), "FP-A", keep);
    hub->open(openRequest(detached), "FP-A", phone);
    hub->detach(phone.get());
    const auto now = std::chrono::steady_clock::now();
    hub->reapIdle(now + 59min);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(hub->count(), 2u);
    ::testing::internal::CaptureStdout();
    hub->reapIdle(now + 61min);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("console: ending shell " + detached.text().substr(0, 8) + ", unused for an hour"), std::string::npos)
        << log;
    for (int i = 0; i < 100 && hub->count() > 1; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(hub->count(), 1u);
    EXPECT_TRUE(keep->ended.empty());
    EXPECT_TRUE(phone->ended.empty());  // detached: told nothing
}

TEST(ConsoleShell, SlowChannelPausesReadingUntilItDrainsOrLeaves) {
    test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    std::string error;
    auto shell = ConsoleShell::start(coding::Uuid::random(), "FP", 80, 24, nullptr, error, {"/bin/sh", home.path()});
    ASSERT_TRUE(shell) << error;
    auto slow = std::make_shared<Recorder>();
    slow->pending = 2 * 1048576;  // over the 1 MiB mark from the start
    shell->attach(slow, 0);
    shell->write(bytes("seq 1 300000; echo DONE$((40+2))\n"));
    ASSERT_TRUE(slow->waitFor([&] { return !slow->outputs.empty(); }));
    std::this_thread::sleep_for(500ms);
    const auto pausedAt = shell->historyBounds().first;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(shell->historyBounds().first, pausedAt);  // nothing read while paused
    EXPECT_LT(pausedAt, 1000000u);

    const std::size_t sentBeforeResume = [&] {
        std::lock_guard guard(slow->lock);
        return slow->outputs.size();
    }();
    slow->pending = 524288;  // drained to the resume mark
    for (int i = 0; i < 2000 && shell->historyBounds().first == pausedAt; ++i) std::this_thread::sleep_for(1ms);
    slow->pending = 4 * 1048576;
    EXPECT_GT(shell->historyBounds().first, pausedAt);
    {
        // What the terminal held leaves in one message of up to 64 KiB, not one per read of the
        // terminal's few kilobytes (at most 4 KiB each); offsets run on without a gap. (The
        // history grows just before the message is sent.) How full the terminal got while
        // paused depends on how much time the program writing had on a loaded machine.
        ASSERT_TRUE(slow->waitFor([&] { return slow->outputs.size() > sentBeforeResume; }));
        std::lock_guard guard(slow->lock);
        EXPECT_GT(slow->outputs[sentBeforeResume].data.size(), 8192u);
        std::uint64_t next = 0;
        for (const auto& o : slow->outputs) {
            EXPECT_EQ(o.offset, next);
            EXPECT_LE(o.data.size(), 65536u);
            next = o.offset + o.data.size();
        }
    }
    std::this_thread::sleep_for(300ms);
    const auto pausedAgain = shell->historyBounds().first;
    EXPECT_LT(pausedAgain, 2288895u);
    shell->detach(slow.get());  // output then only fills the history
    for (int i = 0; i < 200 && shell->historyBounds().first < 2288895u; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_GT(shell->historyBounds().first, pausedAgain);
    // seq 1 300000 writes 1,988,895 bytes; the terminal turns its 300,000 line feeds into CR LF.
    EXPECT_GE(shell->historyBounds().first, 2288895u);
    shell->hangUp(std::nullopt);
    for (int i = 0; i < 200 && !shell->finished(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(shell->finished());
}

TEST(ConsoleShellSize, ClampedToTheTerminalsLimits) {
    EXPECT_EQ(ConsoleShell::clampedSize(0, 0), std::make_pair(std::uint16_t(10), std::uint16_t(2)));
    EXPECT_EQ(ConsoleShell::clampedSize(70000, -4), std::make_pair(std::uint16_t(65535), std::uint16_t(2)));
    EXPECT_EQ(ConsoleShell::clampedSize(80, 24), std::make_pair(std::uint16_t(80), std::uint16_t(24)));
}

}  // namespace
}  // namespace qm::host::console
