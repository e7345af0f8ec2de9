// Status reading, registration, the start watch and readiness of the network service.
#include "network_service_fixture.h"

#include <unistd.h>

namespace qm::host::test {
namespace {

using namespace std::chrono_literals;

TEST_F(NetworkServiceFixture, StatusCountsOnlyWhenFreshAndTheDaemonsOwn) {
    const auto own = key(0xA0, 1, 0xAA);
    const std::string path = serviceFile("status.json");
    // The manual clock stands still during the table, so the ages written by writeStatus are exact
    // and the 10 s case sits right on the limit.
    const auto now = executor_.wallNow();
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool counts;
    };
    // A status counts when its age is less than 10 s in either direction: 9 s passes, 10 s does
    // not. The two modes add one write bit each, 0664 for the group and 0646 for everyone else, to
    // otherwise good files.
    const Case cases[] = {
        {"9 s old", [&] { writeStatus(status(own), 9s); }, true},
        {"11 s old", [&] { writeStatus(status(own), 11s); }, false},
        {"10 s old", [&] { writeStatus(status(own), 10s); }, false},
        {"9 s ahead", [&] { writeStatus(status(own), -9s); }, true},
        {"11 s ahead", [&] { writeStatus(status(own), -11s); }, false},
        {"another user's", [&] { writeStatus(status(own)); ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0); }, false},
        {"group-writable", [&] { writeStatus(status(own)); ::chmod(path.c_str(), 0664); }, false},
        {"world-writable", [&] { writeStatus(status(own)); ::chmod(path.c_str(), 0646); }, false},
        {"a link", [&] {
             // The target is a good status in itself, so the refusal can come only from the path
             // being a link.
             writeText(serviceFile("real.json"), status(own).dump());
             std::filesystem::remove(path);
             std::filesystem::create_symlink(serviceFile("real.json"), path);
         }, false},
        {"a folder", [&] { std::filesystem::remove(path); std::filesystem::create_directory(path); }, false},
        {"unparsable", [&] { writeText(path, "{\"public_key\": "); }, false},
        {"without interface", [&] { auto s = status(own); s.erase("interface"); writeStatus(s); }, false},
        {"a port out of range", [&] { auto s = status(own); s["listen_port"] = 70000; writeStatus(s); }, false},
        {"extra keys and no candidates", [&] {
             // Shows which fields may vary: candidates may be missing and unknown keys are
             // ignored, while a missing interface makes the status invalid.
             auto s = status(own);
             s.erase("candidates");
             s["router"] = {{"method", "upnp"}};
             writeStatus(s);
         }, true},
    };
    // Skips the whole test, including the part after the table, because GTEST_SKIP returns from
    // it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files owned by another user";
    for (const auto& c : cases) {
        // A case may leave a folder at this path, and the rename in writeText can't replace a
        // folder with a file.
        std::filesystem::remove_all(path);
        c.prepare();
        EXPECT_EQ(DaemonFiles::readStatus(path, now).has_value(), c.counts) << c.what;
    }

    manager_.setStatus(ServiceStatus::enabled);
    writeStatus(status(own), 9s);
    auto& service = start();
    EXPECT_TRUE(service.isRunning());
    EXPECT_EQ(service.readDaemonStatus(), 47200);
    // Only the time of the file changes, not its contents, so the age alone makes the running
    // daemon count as stopped.
    setAge(path, executor_.wallNow() - 11s);
    service.refresh();
    EXPECT_FALSE(service.isRunning());
    EXPECT_FALSE(service.daemon());
}

TEST_F(NetworkServiceFixture, DaemonPortFromTheStatus) {
    const std::string path = serviceFile("status.json");
    // No status file exists yet, so this is the default port. A reported port of 0 gives the same
    // default; 51000 is used last because it differs from the default and so proves that the file
    // was read.
    EXPECT_EQ(DaemonFiles::listenPort(path, executor_.wallNow()), 47200);
    writeStatus(status(key(1), 0));
    EXPECT_EQ(DaemonFiles::listenPort(path, executor_.wallNow()), 47200);
    writeStatus(status(key(1), 51000));
    EXPECT_EQ(DaemonFiles::listenPort(path, executor_.wallNow()), 51000);
}

TEST_F(NetworkServiceFixture, StartProblemFromTheDaemonsLastFatalLine) {
    // Keeps the service from registering again, so the test sees the start watch alone. The daemon
    // is enabled but has written no status.
    installed_ = false;
    manager_.setStatus(ServiceStatus::enabled);
    auto& service = start();
    const std::string log = dir_.file("quillmered.log");
    const std::string longReason(250, 'x');
    // Only a stopped daemon's reason counts: not its ordinary lines after it, nor a line without
    // its time or with the reason anywhere but after the time.
    const std::string at = "2026-12-29 19:40:0";
    // The line that counts is the one ending in 2Z. It follows "noise" and a carriage return, so
    // that character separates lines as a line feed does. Each later line misses the pattern in
    // one way, and the reason "first" loses to the later match.
    writeText(log, std::string(5000, '-') + "\n" + at + "1Z quillmered: stopped: first\nnoise\r" + at +
                       "2Z quillmered: stopped: " + longReason + "\n\n" + at + "3Z quillmered: interface qm0 up\n" +
                       at + "4Z quillmered: stopped\nquillmered: stopped: without its time\n\xff" + at +
                       "5Z quillmered: stopped: not at the start\n2026-12-29 1:40:06Z quillmered: stopped: bad time\n");
    // One second after the watch began, so the log belongs to this attempt to start.
    setAge(log, executor_.wallNow() + 1s);
    // Nothing is reported after 14 s, but the reason is there after 16 s, so a daemon that is just
    // slow to start isn't shown as failed at once.
    executor_.advance(14s);
    EXPECT_FALSE(service.startProblem());
    executor_.advance(2s);
    ASSERT_TRUE(service.startProblem());
    // The reason has 250 characters and is cut to 200.
    EXPECT_EQ(*service.startProblem(), std::string(200, 'x'));

    // A log written before the wait began tells nothing.
    setAge(log, executor_.wallNow() - 60s);
    service.refresh();
    EXPECT_FALSE(service.startProblem());

    // Without a matching line in the last 4096 bytes: nothing.
    writeText(log, at + "1Z quillmered: stopped: too early\n" + std::string(5000, 'y') + "\n");
    // Fresh again, so the distance is the only reason for finding nothing: the 5000 characters
    // after the matching line push it out of the part that is read.
    setAge(log, executor_.wallNow());
    service.refresh();
    EXPECT_FALSE(service.startProblem());

    // The daemon comes up: the problem is cleared.
    writeText(log, at + "1Z quillmered: stopped: cannot open the tunnel\n");
    setAge(log, executor_.wallNow());
    service.refresh();
    EXPECT_EQ(service.startProblem(), "cannot open the tunnel");
    // A fresh status outweighs the log, which still holds the fatal line.
    writeStatus(status(key(1)));
    service.refresh();
    EXPECT_TRUE(service.isRunning());
    EXPECT_FALSE(service.startProblem());
}

TEST_F(NetworkServiceFixture, RegistrationChecksAfterGrowingWaitsThenGivesUp) {
    auto& service = start();
    int observed = 0;
    service.addObserver([&] { ++observed; });
    service.registerService(false);
    service.registerService(false);  // one task at a time
    EXPECT_TRUE(service.restarting());
    // Stored before anything is registered, since the first check is still a second away. A host
    // that quits now can pick the task up again.
    EXPECT_EQ(settings_->boolean("pendingNetworkServiceRegistration"), true);

    // Checks after 1, 2, 4, 8 and 16 s: the first registers, the others find the service enabled.
    const std::pair<std::chrono::seconds, int> checks[] = {{1s, 1}, {2s, 1}, {4s, 1}, {8s, 1}};
    // Stops 1 ms short of the first check. The waits add up, so the checks fall at 1, 3, 7, 15 and
    // 31 s, and each advance below ends 1 ms before the next one.
    executor_.advance(999ms);
    EXPECT_EQ(manager_.registerCalls, 0);
    for (const auto& [wait, calls] : checks) {
        executor_.advance(wait);
        EXPECT_EQ(manager_.registerCalls, calls);
        EXPECT_TRUE(service.restarting());
    }
    // Brings the clock to 31.999 s, past the fifth and last check. The task ends with an error
    // text.
    executor_.advance(16s);
    EXPECT_FALSE(service.restarting());
    EXPECT_EQ(service.error(), std::string(NetworkService::stillStartingText));
    // The mark stays after giving up, so a later start can try again.
    EXPECT_EQ(settings_->boolean("pendingNetworkServiceRegistration"), true);
    EXPECT_GT(observed, 0);
}

TEST_F(NetworkServiceFixture, ForcedRegistrationSucceedsAtTheThirdCheck) {
    manager_.setStatus(ServiceStatus::enabled);
    auto& service = start();
    service.registerService(true);
    // A forced registration removes the old one immediately and doesn't wait for the first check.
    EXPECT_EQ(manager_.unregisterCalls, 1);
    executor_.advance(1s);
    executor_.advance(2s);
    EXPECT_TRUE(service.restarting());
    // Written at 3 s, between the second check and the third at 7 s. The task notices it at that
    // check and not before, when the status is 4 s old and still counts.
    writeStatus(status(key(1)));
    executor_.advance(3999ms);
    EXPECT_TRUE(service.restarting());
    executor_.advance(1ms);
    EXPECT_FALSE(service.restarting());
    EXPECT_FALSE(service.error());
    // The key is removed and not set to false, so value() has nothing to return.
    EXPECT_FALSE(settings_->value("pendingNetworkServiceRegistration"));
}

TEST_F(NetworkServiceFixture, RegistrationRefusalsAndApproval) {
    auto& service = start();
    manager_.unregisterError = "Access denied";
    service.registerService(true);
    // The refused removal ends the task before it begins, and the system's reason is shown
    // unchanged.
    EXPECT_FALSE(service.restarting());
    EXPECT_EQ(service.error(), "Access denied");

    manager_.unregisterError.reset();
    manager_.setStatus(ServiceStatus::requiresApproval);
    service.registerService(false);
    // The need for approval is found at the first check. Waiting longer would not help, so the
    // task ends there and doesn't run through the remaining waits.
    executor_.advance(1s);
    EXPECT_EQ(service.error(), std::string(NetworkService::approvalText));
    EXPECT_FALSE(service.restarting());

    // turnOn while approval is needed clears the text and asks the user.
    manager_.statusAfterRegister = ServiceStatus::requiresApproval;
    service.turnOn();
    EXPECT_FALSE(service.error());
    EXPECT_EQ(manager_.approvalRequests, 1);
}

// A "Turn Off" the system refuses leaves the service as it is, shown as it is, with the reason.
TEST_F(NetworkServiceFixture, ARefusedTurnOffKeepsTheRunningStateAndSaysWhy) {
    manager_.setStatus(ServiceStatus::enabled);
    writeStatus(status(key(1)));
    auto& service = start();
    ASSERT_TRUE(service.isRunning());
    int turnedOff = 0;
    // Counts the calls, to show that the callback follows a successful removal and not the mere
    // attempt.
    service.onTurnOff = [&] { ++turnedOff; };
    manager_.unregisterError = "the system didn't allow it (Access denied)";
    service.turnOff();
    EXPECT_EQ(service.serviceStatus(), ServiceStatus::enabled);
    EXPECT_TRUE(service.isRunning());
    EXPECT_EQ(service.error(), "Couldn't turn off the private network: the system didn't allow it (Access denied)");
    EXPECT_EQ(turnedOff, 0);
    // A refused "Turn Off" must not leave a registration pending, or the next start would act on
    // it.
    EXPECT_FALSE(settings_->value("pendingNetworkServiceRegistration"));

    manager_.unregisterError.reset();
    service.turnOff();
    EXPECT_EQ(service.serviceStatus(), ServiceStatus::notRegistered);
    EXPECT_FALSE(service.error());
    EXPECT_EQ(turnedOff, 1);
}

TEST_F(NetworkServiceFixture, PendingRegistrationSurvivesARestartOfTheHost) {
    {
        auto& service = start();
        service.registerService(false);
        executor_.advance(1s);
        // Must come before settings_ is replaced below, because the service refers to that store.
        service_.reset();  // the host quits in the middle of the task
    }
    EXPECT_EQ(settings_->boolean("pendingNetworkServiceRegistration"), true);
    // A new store reads the file again, so the pending mark has to come from disk and not from
    // memory.
    settings_ = std::make_unique<settings::SettingsStore>(std::filesystem::path(dir_.path()) / "defaults.json");
    manager_.registerCalls = 0;
    auto& service = start();
    EXPECT_TRUE(service.restarting());  // the first refresh started a task again
    writeStatus(status(key(1)));
    executor_.advance(1s);
    EXPECT_FALSE(service.restarting());
    EXPECT_FALSE(settings_->value("pendingNetworkServiceRegistration"));

    // turnOff removes the key and cancels a running task.
    service.registerService(true);
    service.turnOff();
    EXPECT_FALSE(service.restarting());
    EXPECT_FALSE(settings_->value("pendingNetworkServiceRegistration"));
    // Longer than the 31 s that all checks together take. A check that survived turnOff would have
    // registered the service again by now.
    executor_.advance(40s);
    EXPECT_EQ(service.serviceStatus(), ServiceStatus::notRegistered);
}

TEST_F(NetworkServiceFixture, ACopyOutsideTheInstalledPrefixNeverReRegisters) {
    installed_ = false;
    manager_.setStatus(ServiceStatus::enabled);
    hostBuild_ = "8";
    auto s = status(key(1));
    s["host_build"] = "7";
    writeStatus(s);
    // Together with the different build this gives the service two reasons to register again, and
    // being outside the installed prefix must hold back both.
    settings_->set("pendingNetworkServiceRegistration", true);
    auto& service = start();
    executor_.advance(10s);
    EXPECT_EQ(manager_.unregisterCalls, 0);
    // The check isn't marked as done, so it can still take place once the copy is installed.
    EXPECT_FALSE(service.checkedServiceBuild());

    installed_ = true;
    service.refresh();
    EXPECT_EQ(manager_.unregisterCalls, 1);  // pending and of another build: a forced registration
    EXPECT_TRUE(service.restarting());
}

TEST_F(NetworkServiceFixture, ReadinessAndPortChanges) {
    manager_.setStatus(ServiceStatus::enabled);
    auto& service = start();
    int ready = 0, candidatesChanged = 0;
    // The callbacks are set while no status exists yet, so the counts include the very first one.
    service.onReady = [&] { ++ready; };
    service.onCandidatesChanged = [&] { ++candidatesChanged; };

    writeStatus(status(key(1), 0));
    service.refresh();
    EXPECT_EQ(ready, 1);  // the first running status, port 0 or not
    EXPECT_EQ(service.reportedPort(), 0);
    EXPECT_EQ(candidatesChanged, 1);
    writeStatus(status(key(1), 47200));
    service.refresh();
    EXPECT_EQ(ready, 1);  // the first non-zero port while coming up is no change
    EXPECT_EQ(service.reportedPort(), 47200);
    writeStatus(status(key(1), 47201));
    service.refresh();
    // A change from one non-zero port to another counts as ready again, unlike the step from 0 to
    // 47200 before it.
    EXPECT_EQ(ready, 2);
    EXPECT_EQ(service.reportedPort(), 47201);
    service.refresh();
    EXPECT_EQ(ready, 2);
    // Each status so far listed the same candidates, so only their first appearance counted.
    EXPECT_EQ(candidatesChanged, 1);

    std::filesystem::remove(serviceFile("status.json"));
    service.refresh();
    EXPECT_FALSE(service.isRunning());
    EXPECT_EQ(service.reportedPort(), 47201);  // kept after the daemon stops
    // Losing the status also loses the candidates, which is the second change.
    EXPECT_EQ(candidatesChanged, 2);
}

TEST_F(NetworkServiceFixture, HeardAnswersAgainstTheHeldChoice) {
    struct Case {
        std::optional<mesh::ServiceAnswer> held;
        mesh::ServiceAnswer heard;
        bool calls;
    };
    // An answer is passed on when nothing is held, when it is newer, or when it is a refusal of
    // the same time as a held permission. The reverse tie, an equal answer and an older one are
    // ignored.
    const Case cases[] = {
        {std::nullopt, {true, 100}, true},
        {mesh::ServiceAnswer{true, 100}, {false, 100}, true},
        {mesh::ServiceAnswer{false, 100}, {true, 100}, false},
        {mesh::ServiceAnswer{true, 100}, {true, 100}, false},
        {mesh::ServiceAnswer{true, 100}, {true, 101}, true},
        {mesh::ServiceAnswer{true, 100}, {false, 99}, false},
    };
    manager_.setStatus(ServiceStatus::enabled);
    auto& service = start();
    for (const auto& c : cases) {
        service.setRelayChoice(mesh::ServiceChoice{c.held, std::nullopt, false});
        std::optional<std::pair<bool, std::uint64_t>> heard;
        // Replaced in each round, as it refers to this round's heard. After the loop that variable
        // is gone, so no refresh may follow.
        service.onHeardAnswer = [&](bool allowed, std::uint64_t at) { heard.emplace(allowed, at); };
        auto s = status(key(1));
        s["service"] = {{"allowed", c.heard.allowed}, {"at", c.heard.at}};
        writeStatus(s);
        service.refresh();
        EXPECT_EQ(heard.has_value(), c.calls) << c.heard.allowed << " at " << c.heard.at;
        if (heard) {
            EXPECT_EQ(*heard, std::make_pair(c.heard.allowed, c.heard.at));
        }
    }
}

TEST_F(NetworkServiceFixture, TheApplicationsOwnEnvironment) {
    // Built from the fixture's settings but without its build number: the host build comes from
    // the application and is compared with the value defined for the test build.
    const auto environment = NetworkServiceEnvironment::standard(executor_, *settings_, manager_);
    EXPECT_EQ(environment.paths.serviceFolder, folder());
    EXPECT_EQ(environment.paths.daemonLog, dir_.file("quillmered.log"));
    // The same build the daemon of this tree writes into "status.json".
    EXPECT_EQ(environment.hostBuild, std::optional<std::string>(QM_TEST_HOST_BUILD));
    EXPECT_TRUE(environment.log);

    // A store whose file doesn't exist holds no settings, so the paths fall back to the system's
    // own.
    settings::SettingsStore empty(std::filesystem::path(dir_.path()) / "empty.json");
    const auto system = NetworkServicePaths::fromSettings(empty);
    EXPECT_EQ(system.serviceFolder, "/var/lib/quillmere");
    EXPECT_EQ(system.daemonLog, "/var/log/quillmered.log");
}

}  // namespace
}  // namespace qm::host::test
