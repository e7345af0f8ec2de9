#include "host/services/device_console/console_requests.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>

#include "tests/support/test_env.h"

namespace qm::host::device_console {
namespace {

using namespace std::chrono_literals;
namespace text = wire::msg::console_text;
constexpr std::string_view ed = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEKuxIueTKY5N9SQkLz5ooeFFyEY6NfrJBLQjMdWRD3X";

struct Recorder : console::ConsoleChannel {
    void send(const wire::msg::ConsoleOutput&) override {}
    void send(const wire::msg::ConsoleEnded& m) override { ended.push_back(m); }
    void send(const wire::msg::Consoles& m) override { lists.push_back(m); }
    std::size_t pendingSendBytes() const override { return 0; }
    std::string peerName() const override { return "Phone"; }
    std::vector<wire::msg::ConsoleEnded> ended;
    std::vector<wire::msg::Consoles> lists;
};

// Replies collected on the test's thread through a queue standing in for the main executor.
struct Main {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::function<void()>> work;
    void post(std::function<void()> f) {
        {
            std::lock_guard guard(lock);
            work.push_back(std::move(f));
        }
        changed.notify_all();
    }
    bool runOne(std::chrono::milliseconds limit = 20s) {
        std::unique_lock guard(lock);
        if (!changed.wait_for(guard, limit, [&] { return !work.empty(); })) return false;
        auto f = std::move(work.front());
        work.erase(work.begin());
        guard.unlock();
        f();
        return true;
    }
};

struct RequestsFixture : ::testing::Test {
    test::TempDir home;
    bool homeSet = ::setenv("HOME", home.path().c_str(), 1) == 0;
    std::shared_ptr<console::ConsoleHub> hub = console::ConsoleHub::make({[] { return true; }, {"/bin/sh", home.path()}});
    std::shared_ptr<scripts::ScriptRunner> runner = std::make_shared<scripts::ScriptRunner>();
    ConsoleRequests requests{hub, runner, home.path(), {"/nonexistent", "127.0.0.1", 1}};
    Main main;
    std::shared_ptr<Recorder> channel = std::make_shared<Recorder>();
    std::vector<wire::msg::SshInfo> infos;
    std::vector<wire::msg::ScriptResult> results;
    std::vector<std::pair<std::string, std::string>> activity;
    bool connected = true;
    bool allowedAtStart = true;

    Hooks hooks() {
        Hooks h;
        h.channel = channel;
        h.sendSshInfo = [this](const wire::msg::SshInfo& m) { infos.push_back(m); };
        h.sendScriptResult = [this](const wire::msg::ScriptResult& m) { results.push_back(m); };
        h.isConnected = [this] { return connected; };
        h.stillAllowed = [this] { return allowedAtStart; };
        h.recordActivity = [this](const std::string& d, const std::string& a) { activity.emplace_back(d, a); };
        h.post = [this](std::function<void()> f) { main.post(std::move(f)); };
        return h;
    }
    std::string keys() {
        std::ifstream in(std::filesystem::path(home.path()) / ".ssh/authorized_keys");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void TearDown() override {
        hub->closeAll("");
        for (int i = 0; i < 100 && hub->count() > 0; ++i) std::this_thread::sleep_for(20ms);
    }
};

const Device off{"FP-OFF", "Phone", false, true};
const Device temporary{"FP-TMP", "Tablet", true, false};
const Device trusted{"FP-OK", "Phone", true, true};

TEST_F(RequestsFixture, WithoutConsoleEveryRequestIsTurnedAway) {
    const auto id = coding::Uuid::random();
    requests.consoleOpen({id, 80, 24, 0}, off, hooks());
    requests.consoleList(off, hooks());
    ASSERT_EQ(channel->ended.size(), 1u);
    EXPECT_EQ(channel->ended[0].id, id);
    EXPECT_EQ(channel->ended[0].status, std::nullopt);
    EXPECT_EQ(channel->ended[0].reason, std::string(text::enableConsole));
    ASSERT_EQ(channel->lists.size(), 1u);
    EXPECT_TRUE(channel->lists[0].consoles.empty());
    EXPECT_EQ(hub->count(), 0u);

    requests.sshSetup({std::string(ed)}, off, hooks());
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].info.problem, std::string(text::enableConsole));
    EXPECT_FALSE(infos[0].info.remoteLogin);
    EXPECT_TRUE(infos[0].info.hostKeys.empty());
    EXPECT_EQ(infos[0].info.hostName, std::nullopt);

    requests.runScript({id, files::ScriptKind::shell, "echo hi", 5}, off, hooks());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, std::string(scriptsOff));
    EXPECT_EQ(results[0].exitCode, std::nullopt);
    EXPECT_EQ(keys(), "");
}

TEST_F(RequestsFixture, KeysOnlyForPermanentDevicesAndOneActivityEntry) {
    requests.sshSetup({std::string(ed)}, temporary, hooks());
    ASSERT_TRUE(main.runOne());
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].info.problem, std::string(text::temporaryAccessNoKey));
    EXPECT_FALSE(infos[0].info.keyInstalled);
    EXPECT_EQ(keys(), "");

    requests.sshSetup({std::nullopt}, trusted, hooks());
    ASSERT_TRUE(main.runOne());
    requests.sshSetup({std::string(ed)}, trusted, hooks());
    ASSERT_TRUE(main.runOne());
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[1].info.problem, std::nullopt);
    EXPECT_TRUE(infos[2].info.keyInstalled);
    EXPECT_EQ(keys(), std::string(ed) + " quillmere-device:FP-OK\n");
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0], std::make_pair(std::string("SSH"), std::string("Phone can log in over SSH with its key")));

    // Gone before the answer: the key stays, nothing is sent or recorded.
    connected = false;
    requests.sshSetup({std::string(ed)}, trusted, hooks());
    ASSERT_TRUE(main.runOne());
    EXPECT_EQ(infos.size(), 3u);
    EXPECT_EQ(activity.size(), 1u);

    requests.accessRemoved("FP-OK");
    ConsoleRequests::drainKeyChanges();
    EXPECT_EQ(keys(), "");
}

TEST_F(RequestsFixture, ScriptsAnswerOnTheMainExecutorAndStopWithAccess) {
    const auto id = coding::Uuid::random();
    allowedAtStart = false;
    requests.runScript({id, files::ScriptKind::shell, "echo hi", 5}, trusted, hooks());
    EXPECT_FALSE(main.runOne(300ms));
    EXPECT_TRUE(results.empty());

    allowedAtStart = true;
    requests.runScript({id, files::ScriptKind::shell, "echo hi", 5}, trusted, hooks());
    ASSERT_TRUE(main.runOne());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].id, id);
    EXPECT_EQ(results[0].exitCode, 0);
    EXPECT_EQ(std::string(results[0].output.begin(), results[0].output.end()), "hi\n");

    // Access removed: the running script, the shell and the key all end.
    requests.sshSetup({std::string(ed)}, trusted, hooks());
    ASSERT_TRUE(main.runOne());
    requests.consoleOpen({coding::Uuid::random(), 80, 24, 0}, trusted, hooks());
    requests.runScript({id, files::ScriptKind::shell, "sleep 3011", 60}, trusted, hooks());
    std::this_thread::sleep_for(300ms);
    requests.accessRemoved("FP-OK");
    ASSERT_TRUE(main.runOne(5s));
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].exitCode, std::nullopt);
    for (int i = 0; i < 100 && hub->count() > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(hub->count(), 0u);
    ConsoleRequests::drainKeyChanges();
    EXPECT_EQ(keys(), "");
}

TEST_F(RequestsFixture, AKeyThatCouldNotBeRemovedStaysPendingUntilItIsGone) {
    requests.sshSetup({std::string(ed)}, trusted, hooks());
    ASSERT_TRUE(main.runOne());
    ASSERT_EQ(keys(), std::string(ed) + " quillmere-device:FP-OK\n");

    // authorized_keys as a link to elsewhere is never rewritten: the removal fails, says whose
    // key stayed, and the device stays pending.
    const auto file = std::filesystem::path(home.path()) / ".ssh/authorized_keys";
    const auto elsewhere = std::filesystem::path(home.path()) / "keys-elsewhere";
    std::filesystem::rename(file, elsewhere);
    std::filesystem::create_symlink(elsewhere, file);
    ::testing::internal::CaptureStdout();
    requests.accessRemoved("FP-OK");
    ConsoleRequests::drainKeyChanges();
    const auto logged = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find("couldn't remove the key of device FP-OK"), std::string::npos) << logged;
    EXPECT_EQ(requests.pendingKeyRemovals(), std::set<std::string>{"FP-OK"});

    // Tried again once the file is a plain file again: the line goes and nothing is pending.
    std::filesystem::remove(file);
    std::filesystem::rename(elsewhere, file);
    requests.retryKeyRemovals();
    ConsoleRequests::drainKeyChanges();
    EXPECT_EQ(keys(), "");
    EXPECT_TRUE(requests.pendingKeyRemovals().empty());

    // A later change of the file tries the pending ones first; a device allowed the console again
    // and setting up its key is no longer pending.
    requests.sshSetup({std::string(ed)}, trusted, hooks());
    ASSERT_TRUE(main.runOne());
    std::filesystem::rename(file, elsewhere);
    std::filesystem::create_symlink(elsewhere, file);
    ::testing::internal::CaptureStdout();
    requests.accessRemoved("FP-OK");
    ConsoleRequests::drainKeyChanges();
    (void)::testing::internal::GetCapturedStdout();
    std::filesystem::remove(file);
    std::filesystem::rename(elsewhere, file);
    requests.accessRemoved("FP-OTHER");
    ConsoleRequests::drainKeyChanges();
    EXPECT_EQ(keys(), "");
    EXPECT_TRUE(requests.pendingKeyRemovals().empty());
}

}  // namespace
}  // namespace qm::host::device_console
