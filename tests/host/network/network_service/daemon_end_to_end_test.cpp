// The network service against this tree's quillmered, run as root in a network namespace of the
// test on a service folder of its own ("external" backend): every file the host writes is read
// back by the running daemon, which reports the host's peers and calls a knocking phone back.
#include "network_service_fixture.h"

#include "tests/daemon/support/run_binary.h"

#include <sched.h>
#include <sys/mount.h>

#include <thread>

namespace qm::host::test {
namespace {

using namespace std::chrono_literals;
using quillmered::test::within;

class DaemonEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        for (const char* program : {"jq", "inotifywait", "tcpdump", "bash"}) QM_REQUIRE_PROGRAM(program);
        if (!std::ifstream(quillmered::test::binary_path()).good()) GTEST_SKIP() << "quillmered is not built";
        ns_ = std::make_unique<qm::test::NetNamespace>("nsvc");
        ASSERT_TRUE(ns_->ok());
        std::filesystem::create_directories(folder());
        std::filesystem::create_directories(dir_.path() + "/sys");
        settings_ = std::make_unique<settings::SettingsStore>(std::filesystem::path(dir_.path()) / "defaults.json");
        settings_->set("networkServiceFolder", folder());
        settings_->set("networkDaemonLog", dir_.file("daemon.log"));
        settings_->set("powerSupplyRoot", dir_.path() + "/sys");
        // Every way a file can be written in the folder, so that a write other than a rename shows.
        watch_ = qm::test::ChildProcess({"inotifywait", "-m", "-q", "-e", "create", "-e", "modify", "-e", "close_write",
                                         "-e", "attrib", "-e", "moved_to", "--format", "%e %f", folder()},
                                        dir_.file("events"));
        std::this_thread::sleep_for(300ms);
        daemon_ = ns_->spawn({quillmered::test::binary_path(), "--dir", folder()}, dir_.file("daemon.log"));
        ASSERT_TRUE(within(8s, [&] { return std::filesystem::exists(folder() + "/status.json"); }))
            << daemonLog();
        service_ = std::make_unique<NetworkService>(NetworkServiceEnvironment{
            executor_, *settings_, manager_, NetworkServicePaths::fromSettings(*settings_), std::nullopt,
            [] { return false; }, [this](std::string_view line) { logged_.emplace_back(line); }});
        ASSERT_TRUE(service_->isRunning()) << readText(folder() + "/status.json");
    }

    std::string folder() const { return dir_.path() + "/service"; }
    std::string daemonLog() const { return readText(dir_.file("daemon.log")); }
    std::string jq(const std::string& filter) {
        return qm::test::run({"jq", "-c", filter, folder() + "/peers.json"}).output;
    }
    bool statusHolds(const std::string& text) {
        return readText(folder() + "/status.json").find(text) != std::string::npos;
    }

    qm::test::TempDir dir_;
    std::unique_ptr<qm::test::NetNamespace> ns_;
    qm::test::ChildProcess watch_;
    qm::test::ChildProcess daemon_;
    runtime::ManualExecutor executor_{std::chrono::system_clock::now()};
    std::unique_ptr<settings::SettingsStore> settings_;
    ExternalServiceManager manager_;
    std::vector<std::string> logged_;
    std::unique_ptr<NetworkService> service_;
};

TEST_F(DaemonEndToEnd, TheDaemonTakesEveryFileTheHostWrites) {
    auto& service = *service_;
    service.writeConfig(false);
    EXPECT_EQ(jq(".listen_port"), "47200\n");
    EXPECT_EQ(jq(".stun"), "true\n");
    EXPECT_EQ(jq(".role"), "\"auto\"\n");
    EXPECT_EQ(jq(".lighthouse"), "false\n");
    EXPECT_EQ(jq(".capable"), "false\n");
    EXPECT_EQ(jq(".score"), "90\n");
    EXPECT_EQ(jq(".relay_allowed"), "false\n");
    EXPECT_EQ(jq("has(\"home_only\")"), "false\n");
    EXPECT_EQ(jq(".peers"), "[]\n");
    const auto sorted = qm::test::run({"bash", "-c", "diff <(jq -S . \"$0\") <(jq . \"$0\")", folder() + "/peers.json"});
    EXPECT_EQ(sorted.exit_status, 0) << sorted.output;
    auto check = quillmered::test::run_quillmered({"--check-config", folder() + "/peers.json"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    // A paired phone with the private network: its own key, an access deadline and port rules.
    const auto phone = key(0x42, 7, 0x5A);
    const auto deadline = coding::Date::fromUnixSeconds(4'000'000'000.5);
    service.updateMembers({peer("Phone", phone)}, service.ownKey(), "phone-fp", true);
    service.setDeadline(deadline, "phone-fp");
    service.setMembershipEntries({"tcp:22", "udp:5353"}, "phone-fp");
    EXPECT_EQ(jq(".peers[0].public_key"), "\"" + mesh::hexKey(phone) + "\"\n");
    EXPECT_EQ(jq(".peers[0].public_key | length"), "64\n");
    EXPECT_EQ(jq(".peers[0].expires_at"), "4000000000\n");
    EXPECT_EQ(jq(".peers[0].allow"), "[\"tcp:22\",\"udp:5353\"]\n");
    check = quillmered::test::run_quillmered({"--check-config", folder() + "/peers.json"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(within(8s, [&] { return statusHolds(mesh::hexKey(phone)); })) << daemonLog();

    // A linked computer and its access rules, then an unlink: each file read by the daemon.
    const auto studio = key(0x43, 7, 0x5B);
    ASSERT_FALSE(service.linkComputer(peer("Studio", studio, "198.51.100.4:47200")));
    ASSERT_FALSE(service.setAccessRules({"22", "any:5900-5910"}, studio));
    check = quillmered::test::run_quillmered({"--check-config", folder() + "/peers.json"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(within(8s, [&] { return statusHolds(mesh::hexKey(studio)); })) << daemonLog();
    service.unlinkComputer(studio);
    EXPECT_TRUE(within(8s, [&] { return !statusHolds(mesh::hexKey(studio)); })) << daemonLog();

    std::this_thread::sleep_for(2500ms);  // one more reload tick
    EXPECT_EQ(daemonLog().find("ignoring bad peers.json"), std::string::npos) << daemonLog();
    // "peers.json" only ever arrives by a rename.
    watch_.stop();
    std::istringstream events(readText(dir_.file("events")));
    std::string line;
    int moved = 0;
    while (std::getline(events, line)) {
        if (line.size() < 11 || line.substr(line.size() - 11) != " peers.json") continue;
        EXPECT_EQ(line.rfind("MOVED_TO", 0), 0u) << line;
        if (line.rfind("MOVED_TO", 0) == 0) ++moved;
    }
    EXPECT_GE(moved, 5);
}

TEST_F(DaemonEndToEnd, AKnockIsCalledBack) {
    auto& service = *service_;
    qm::test::NetNamespace phoneNs("nsvp");
    ASSERT_TRUE(phoneNs.ok());
    const auto link = qm::test::connect_namespaces(*ns_, "192.168.77.1/24", phoneNs, "192.168.77.2/24");
    ASSERT_TRUE(link.ok);
    auto capture = phoneNs.spawn({"tcpdump", "-i", link.b_if, "-n", "-l", "udp and src host 192.168.77.1"},
                                 dir_.file("capture"));
    std::this_thread::sleep_for(700ms);

    const auto phone = key(0x44, 7, 0x5C);
    service.updateMembers({peer("Phone", phone)}, service.ownKey(), "phone-fp", true);
    ASSERT_TRUE(within(8s, [&] { return statusHolds(mesh::hexKey(phone)); })) << daemonLog();
    EXPECT_TRUE(service.noteKnock("phone-fp", {"192.168.77.2:47200", "127.0.0.1:1"},
                                  coding::Date::fromSystemClock(std::chrono::system_clock::now() + 2min)));
    EXPECT_TRUE(within(8s, [&] { return daemonLog().find("1 device(s) knocked") != std::string::npos; }))
        << daemonLog();
    EXPECT_TRUE(within(8s, [&] {
        return readText(dir_.file("capture")).find("192.168.77.1.47200 > 192.168.77.2.47200") != std::string::npos;
    })) << readText(dir_.file("capture"));
}

// The folder turns read-only for the host (a read-only bind mount in a mount namespace of the
// test process; the daemon, outside it, keeps writing its status): the write fails and says so,
// linking is undone, and the next refresh once it is writable writes the file and clears the text.
TEST_F(DaemonEndToEnd, AReadOnlyFolderIsShownAndRetried) {
    auto& service = *service_;
    service.writeConfig(false);
    const std::string before = readText(folder() + "/peers.json");
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder().c_str(), folder().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        GTEST_SKIP() << "can't make a read-only bind mount in a mount namespace here";
    service.refresh();
    ASSERT_TRUE(service.isRunning());
    const auto membership = service.membership();
    EXPECT_EQ(service.linkComputer(peer("Studio", key(0x45, 7, 0x5D))), NetworkServiceError::linkNotSaved);
    ASSERT_TRUE(service.error());
    EXPECT_EQ(service.error()->rfind("Couldn't update the network service: ", 0), 0u) << *service.error();
    EXPECT_EQ(service.membership(), membership);
    EXPECT_TRUE(service.peers().empty());
    EXPECT_EQ(readText(folder() + "/peers.json"), before);

    ASSERT_EQ(::umount2(folder().c_str(), MNT_DETACH), 0);
    executor_.advance(2s);
    EXPECT_FALSE(service.configNeedsWrite());
    EXPECT_FALSE(service.error());
    const auto check = quillmered::test::run_quillmered({"--check-config", folder() + "/peers.json"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// A daemon that stops at start: after 15 s of virtual time its own last line explains why.
TEST_F(NetworkServiceFixture, ADaemonThatStopsAtStartExplainsWhy) {
    if (!std::ifstream(quillmered::test::binary_path()).good()) GTEST_SKIP() << "quillmered is not built";
    installed_ = false;
    manager_.setStatus(ServiceStatus::enabled);
    auto& service = start();
    writeText(dir_.file("not-a-folder"), "");
    qm::test::ChildProcess daemon({quillmered::test::binary_path(), "--dir", dir_.file("not-a-folder") + "/x"},
                                  dir_.file("quillmered.log"));
    ASSERT_TRUE(within(5s, [&] { return !daemon.running(); }));
    setAge(dir_.file("quillmered.log"), executor_.wallNow());
    executor_.advance(14s);
    EXPECT_FALSE(service.startProblem());
    executor_.advance(2s);
    ASSERT_TRUE(service.startProblem()) << readText(dir_.file("quillmered.log"));
    EXPECT_EQ(*service.startProblem(), "can't create key: Not a directory");
}

}  // namespace
}  // namespace qm::host::test
