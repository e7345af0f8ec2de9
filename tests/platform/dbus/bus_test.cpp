// The bus helper against a bus daemon of the test's own and a service written with libdbus alone
// (test_service.cpp): calls and their failures, asynchronous answers, signals, descriptors,
// name owners, activation, and the end of the bus.
#include "platform/dbus/bus.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/checkout_dirs.h"
#include "tests/support/private_bus.h"

namespace qm::platform_dbus {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the bus helper against a private daemon and a separate service process, so that no test
// depends on the desktop's own bus. The fixture starts the daemon, then the service, then
// connects, and waits until the service owns its name. Tests make calls from their own thread
// while answers and signals come in on the bus thread, so what handlers record is kept behind a
// mutex or in atomics. Fixed sleeps are used where a test must show that nothing more arrives.
const std::string servicePath = "tests/platform/dbus/qm_test_bus_service";
const Object test{"org.quillmere.Test", "/org/quillmere/Test", "org.quillmere.Test"};

// Polls every 10 ms and tests the condition before the deadline, so it is tried at least once.
// Conditions that take a mutex hold it only for the check, which lets the bus thread add its
// results between two polls.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string threadName() {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

// A bus with the test service on it as org.quillmere.Test, and org.quillmere.Activated for the
// bus to start.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Written before the daemon starts, which is given this directory to find activatable
        // services. The temporary stream closes at the end of the statement, so the file is
        // complete by then.
        std::ofstream(services_.file("activated.service"))
            << "[D-BUS Service]\nName=org.quillmere.Activated\nExec=" << test::buildPath(servicePath) << "\n";
        if (auto why = bus_.start(services_.path()); !why.empty()) GTEST_SKIP() << why;
        service_ = test::ChildProcess({test::buildPath(servicePath), bus_.address(), test.service},
                                      bus_.file("service.log"));
        std::string problem;
        connection_ = Bus::at(bus_.address(), &problem);
        ASSERT_TRUE(connection_) << problem;
        // The child process needs time to connect and claim its name; a call made sooner could
        // find no owner.
        ASSERT_TRUE(waitFor([&] { return connection_->hasOwner(test.service); })) << service_.log();
    }

    // Members are destroyed in reverse order: the connection is let go first, then the service,
    // the daemon and its directory.
    test::TempDir services_;
    test::PrivateBus bus_;
    test::ChildProcess service_;
    std::shared_ptr<Bus> connection_;
};

TEST_F(BusTest, CallsAnswerFailOrRunOutOfTime) {
    auto echo = connection_->call(test, "Echo", arguments("hello"));
    ASSERT_TRUE(echo.ok()) << echo.error;
    DBusMessageIter it;
    // The iterator reads inside the reply's message, so the reply has to outlive it.
    ASSERT_TRUE(echo.arguments(it));
    EXPECT_EQ(readUint32(it), std::nullopt);  // the wrong type leaves the iterator where it was
    EXPECT_EQ(readString(it), "hello");

    const auto refused = connection_->call(test, "Fail");
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.errorName, "org.quillmere.Test.Refused");
    EXPECT_NE(refused.error.find("refused for the test"), std::string::npos) << refused.error;

    // Nobody owns the name: the bus answers at once.
    EXPECT_FALSE(connection_->call({"org.quillmere.Nobody", "/", "org.quillmere.Test"}, "Echo", arguments("x")).ok());

    const auto answer = connection_->property(test, "Answer");
    ASSERT_TRUE(answer.arguments(it)) << answer.error;
    EXPECT_EQ(readUint32(it), 42u);

    for (const unsigned flags : {0u, unsigned(allowInteraction)}) {
        const auto interactive = connection_->call(test, "Interactive", {}, 5s, flags);
        ASSERT_TRUE(interactive.arguments(it)) << interactive.error;
        EXPECT_EQ(readBool(it), flags != 0);
    }

    const auto pipe = connection_->call(test, "Pipe");
    ASSERT_TRUE(pipe.arguments(it)) << pipe.error;
    const OwnedFd fd = readFd(it);
    ASSERT_TRUE(fd);
    char text[64] = {};
    // A failed read gives -1, which is raised to 0 so that the comparison fails on an empty text
    // instead of building a string of enormous length.
    EXPECT_EQ(std::string(text, std::size_t(std::max<ssize_t>(0, ::read(fd.get(), text, sizeof text)))),
              "through a descriptor");

    // Last: the service is busy until its slow answer is sent.
    const auto start = Clock::now();
    // The service sleeps for 1000 ms but the caller waits only 200. An elapsed time between 150
    // and 900 ms shows that the limit ended the call, not the late answer.
    const auto slow = connection_->call(test, "Slow", arguments(std::uint32_t{1000}), 200ms);
    const auto waited = Clock::now() - start;
    EXPECT_FALSE(slow.ok());
    EXPECT_EQ(slow.errorName, "org.freedesktop.DBus.Error.NoReply");
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 900ms);
}

TEST_F(BusTest, AsynchronousCallsAnswerOnceOnTheBusThread) {
    struct Told {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> answers;  // (thread, text or error name)
    } told;
    // Used by all three calls and run on the bus thread. It refers to told, which therefore has to
    // live until the last answer is in.
    const auto keep = [&told](Reply reply) {
        DBusMessageIter it;
        std::string what = reply.arguments(it) ? readString(it).value_or("(empty)") : reply.errorName;
        std::lock_guard lock(told.mutex);
        told.answers.emplace_back(threadName(), what);
    };
    ASSERT_TRUE(connection_->callAsync(test, "Echo", arguments("first"), 5s, keep));
    ASSERT_TRUE(connection_->callAsync(test, "Fail", {}, 5s, keep));
    // Sent last because the service handles one call at a time and would hold up the other two. It
    // times out after 150 ms and the service answers at about 700, within the 900 ms slept below.
    ASSERT_TRUE(connection_->callAsync(test, "Slow", arguments(std::uint32_t{700}), 150ms, keep));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(told.mutex);
        return told.answers.size() >= 3;
    }));
    std::this_thread::sleep_for(900ms);  // the slow call's late answer is not told again
    std::lock_guard lock(told.mutex);
    ASSERT_EQ(told.answers.size(), 3u);
    std::vector<std::string> what;
    for (const auto& [thread, text] : told.answers) {
        EXPECT_EQ(thread, "quillmere.dbus");
        what.push_back(text);
    }
    EXPECT_EQ(what, (std::vector<std::string>{"first", "org.quillmere.Test.Refused", "org.freedesktop.DBus.Error.NoReply"}));
}

TEST_F(BusTest, SignalsReachMatchingSubscribersUntilTheyLetGo) {
    std::mutex mutex;
    std::vector<std::string> heard;
    const auto listen = [&](std::string who) {
        // The name is captured by copy because the parameter of listen is gone by the time a
        // signal arrives; the list and mutex belong to the test and are captured by reference.
        return [&, who](DBusMessage* signal) {
            const char* word = nullptr;
            dbus_message_get_args(signal, nullptr, DBUS_TYPE_STRING, &word, DBUS_TYPE_INVALID);
            std::lock_guard lock(mutex);
            // The word points into the signal's message, so it is copied into the list while the
            // handler still runs.
            heard.push_back(who + ":" + (word ? word : ""));
        };
    };
    // The fields are sender, interface, member, path and first argument, and an empty one matches
    // anything. Of the three signals below, /a with no reaches only the first subscriber, /b with
    // yes only the second, and /b with no neither.
    auto byPath = connection_->subscribe({test.service, test.interface, "Said", "/a", ""}, listen("a"));
    auto byWord = connection_->subscribe({"", test.interface, "Said", "", "yes"}, listen("yes"));
    ASSERT_TRUE(byPath && byWord);
    for (const auto& [path, word] : std::vector<std::pair<std::string, std::string>>{{"/a", "no"}, {"/b", "yes"}, {"/b", "no"}})
        ASSERT_TRUE(connection_->call(test, "Emit", arguments(ObjectPath{path}, word)).ok());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return heard.size() >= 2;
    }));
    byPath.reset();
    // Path and word would match both subscribers, so a single new entry shows that the first has
    // let go.
    ASSERT_TRUE(connection_->call(test, "Emit", arguments(ObjectPath{"/a"}, std::string("yes"))).ok());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return heard.size() >= 3;
    }));
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(heard, (std::vector<std::string>{"a:no", "yes:yes", "yes:yes"}));
    }

    // Letting go while the handler runs waits for it to end: nothing of the subscriber is used after.
    std::atomic<bool> running{false}, finished{false};
    auto slow = connection_->subscribe({"", test.interface, "Said", "/slow", ""}, [&](DBusMessage*) {
        running = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
    });
    ASSERT_TRUE(connection_->call(test, "Emit", arguments(ObjectPath{"/slow"}, std::string("x"))).ok());
    // Letting go before the handler has started would show nothing about waiting for it.
    ASSERT_TRUE(waitFor([&] { return running.load(); }));
    slow.reset();
    EXPECT_TRUE(finished);
}

TEST_F(BusTest, NameOwnersAreWatchedAndServicesStartedOnDemand) {
    const std::string name = "org.quillmere.Activated";
    std::mutex mutex;
    std::vector<bool> changes;
    auto watch = connection_->watchNameOwner(name, [&](bool owned) {
        std::lock_guard lock(mutex);
        changes.push_back(owned);
    });
    ASSERT_TRUE(watch);
    EXPECT_FALSE(connection_->hasOwner(name));
    EXPECT_TRUE(connection_->startService(name));
    // Asked without polling: startService must not return before the name has its owner.
    EXPECT_TRUE(connection_->hasOwner(name));
    EXPECT_FALSE(connection_->startService("org.quillmere.NotInstalled"));
    // The started service exits after answering, and the bus then reports the name as lost, which
    // is the second change.
    ASSERT_TRUE(connection_->call({name, test.path, test.interface}, "Quit").ok());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return changes.size() >= 2;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST_F(BusTest, OneConnectionPerBusUntilTheBusEnds) {
    EXPECT_EQ(Bus::at(bus_.address()), connection_);
    std::atomic<int> ends{0};
    auto closed = connection_->onClosed([&] { ++ends; });
    std::atomic<bool> answered{false};
    // Neither the answer after 10 s nor the 30 s limit can come within the 5 s wait below, so the
    // failure must come from the stops.
    ASSERT_TRUE(connection_->callAsync(test, "Slow", arguments(std::uint32_t{10000}), 30s,
                                       [&](Reply reply) { answered = !reply.ok(); }));
    service_.stop();
    bus_.stop();
    ASSERT_TRUE(waitFor([&] { return ends.load() == 1; }));
    // Read without a further wait, so waiting calls must be failed before the closed handlers are
    // told.
    EXPECT_TRUE(answered);  // a call still waiting fails with the bus
    EXPECT_FALSE(connection_->connected());
    const auto start = Clock::now();
    EXPECT_FALSE(connection_->call(test, "Echo", arguments("late")).ok());
    EXPECT_LT(Clock::now() - start, 1s);
    // Asked for after the end: told at once.
    int late = 0;
    auto after = connection_->onClosed([&] { ++late; });
    // A plain int is enough, since the handler has to run before onClosed returns.
    EXPECT_EQ(late, 1);
    std::string problem;
    EXPECT_EQ(Bus::at(bus_.address(), &problem), nullptr);
    EXPECT_FALSE(problem.empty());
}

TEST(Bus, WithoutASessionBusNothingIsStarted) {
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied because the pointer from getenv may no longer be valid once the variable is unset.
    const std::optional<std::string> previous = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::string problem;
    EXPECT_EQ(Bus::open(Bus::Kind::session, &problem), nullptr);
    EXPECT_NE(problem.find("no session bus"), std::string::npos) << problem;
    // The environment belongs to the whole process, so later tests would miss the variable if it
    // were not put back.
    if (previous) ::setenv("DBUS_SESSION_BUS_ADDRESS", previous->c_str(), 1);
}

}  // namespace
}  // namespace qm::platform_dbus
