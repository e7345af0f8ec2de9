// The owner check against a stand-in polkit authority on a bus of the test's own: yes and no are
// passed on, and without an authority the check fails closed unless the account has no password.
// Then against the real polkitd with the action as `cmake --install` puts it: a caller a rule
// allows is the owner, another is not.
#include "host/linking/owner_auth/owner_auth.h"

#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <fstream>
#include <thread>

#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace qm::host::owner_auth {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

Verdict ask(OwnerAuth& auth) {
    std::optional<Verdict> verdict;
    auth.authenticate("make an invite that reaches your other Macs", [&](Verdict v) { verdict = std::move(v); });
    QElapsedTimer timer;
    timer.start();
    while (!verdict && timer.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(verdict);
    return verdict.value_or(Verdict{});
}

// A bus of the test's own, standing for the system bus.
struct TestBus {
    test::TempDir dir;
    test::ChildProcess daemon;
    std::string address;
    TestBus() {
        daemon = test::ChildProcess({"dbus-daemon", "--session", "--nofork", "--print-address"}, dir.file("bus"));
        for (int i = 0; i < 100 && address.empty(); ++i) {
            std::this_thread::sleep_for(50ms);
            const auto out = slurp(dir.file("bus"));
            if (const auto end = out.find('\n'); end != std::string::npos) address = out.substr(0, end);
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
};

TEST(OwnerAuth, PassesOnTheAuthoritysAnswerAndFailsClosedWithoutOne) {
    QM_REQUIRE_PROGRAM("dbus-daemon");
    if (!std::ifstream("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3 (with python3-dbus)";
    int argc = 1;
    char name[] = "owner_auth_test";
    char* argv[] = {name, nullptr};
    TestBus bus;
    ASSERT_FALSE(bus.address.empty());
    QCoreApplication app(argc, argv);

    for (const char* answer : {"yes", "no"}) {
        const auto log = bus.dir.file(std::string("log-") + answer);
        const auto out = bus.dir.file(std::string("authority-") + answer);
        test::ChildProcess authority({"/usr/bin/python3", qm::test::sourcePath(QM_FAKE_AUTHORITY), answer, log}, out);
        for (int i = 0; i < 100 && slurp(out).find("ready") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_NE(slurp(out).find("ready"), std::string::npos) << slurp(out);
        auto auth = makeSystemOwnerAuth({false, [] { return std::string("P"); }});
        const auto verdict = ask(*auth);
        EXPECT_EQ(verdict.owner, std::string(answer) == "yes");
        EXPECT_EQ(verdict.message, "");
        EXPECT_EQ(slurp(log),
                  "unix-process app.quillmere.host.auth-self  1 True\n");
        authority.stop();
    }

    // Nobody answers: no, with a message; yes only without a password or when allowed.
    auto closed = makeSystemOwnerAuth({false, [] { return std::string("P"); }});
    const auto refused = ask(*closed);
    EXPECT_FALSE(refused.owner);
    EXPECT_EQ(refused.message, noAuthorityMessage);
    auto passwordless = makeSystemOwnerAuth({false, [] { return std::string("NP"); }});
    EXPECT_TRUE(ask(*passwordless).owner);
    auto allowed = makeSystemOwnerAuth({true, [] { return std::string("P"); }});
    EXPECT_TRUE(ask(*allowed).owner);
}

// The owner check in a process of its own (this program again, running only the test below),
// as root or as user 65534: 0 the owner, 1 refused by the authority, 2 no authority answered.
// A fresh program, not a fork: Qt's bus threads of the earlier test don't survive a fork.
int verdictInChild(bool asNobody) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        ::setenv("QM_OWNER_AUTH_CHILD", "1", 1);
        ::execl("/proc/self/exe", "owner_auth_child", "--gtest_filter=OwnerAuthChild.AsksOnce", nullptr);
        ::_exit(4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OwnerAuthChild, AsksOnce) {
    if (!std::getenv("QM_OWNER_AUTH_CHILD")) GTEST_SKIP() << "runs only as the child of the polkitd test";
    int argc = 1;
    char name[] = "owner_auth_child";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto auth = makeSystemOwnerAuth({false, [] { return std::string("P"); }});
    const auto verdict = ask(*auth);
    ::_exit(verdict.owner ? 0 : verdict.message.empty() ? 1 : 2);
}

TEST(OwnerAuth, TheRealPolkitdAnswersForTheInstalledAction) {
    if (::geteuid() != 0) GTEST_SKIP() << "polkitd with rules of the test's own needs root (a mount namespace)";
    const std::string polkitd = "/usr/lib/polkit-1/polkitd";
    if (!std::ifstream(polkitd)) GTEST_SKIP() << "polkitd is not installed";
    QM_REQUIRE_PROGRAM("dbus-daemon");
    QM_REQUIRE_PROGRAM("unshare");
    if (!std::ifstream("/etc/polkit-1/rules.d") || !std::ifstream("/usr/share/polkit-1/actions"))
        GTEST_SKIP() << "polkit's folders are missing";
    test::TempDir dir;
    // polkitd reads its rules as its own user.
    ::chmod(dir.path().c_str(), 0755);

    // Installed as the build installs it, into a prefix of the test's own.
    const std::string prefix = dir.file("usr");
    QM_REQUIRE_PROGRAM("cmake");
    const int installed = std::system(("cmake -DCMAKE_INSTALL_PREFIX='" + prefix + "' -P '" +
                                       test::buildPath("host/linking/owner_auth/cmake_install.cmake") + "' >/dev/null")
                                          .c_str());
    ASSERT_EQ(installed, 0);
    const std::string actions = prefix + "/share/polkit-1/actions";
    ASSERT_TRUE(std::ifstream(actions + "/app.quillmere.host.policy")) << "the action is not where polkit reads it";

    // Only the installed actions and one rule: root is the owner; anybody else must authenticate,
    // which nobody can here (no agent), so they are refused.
    const std::string rules = dir.file("rules");
    const std::string empty = dir.file("empty");
    ::mkdir(rules.c_str(), 0755);
    ::mkdir(empty.c_str(), 0755);
    std::ofstream(rules + "/50-owner.rules")
        << "polkit.addRule(function(action, subject) {\n"
           "    if (action.id == \"" << actionID << "\" && subject.user == \"root\") return polkit.Result.YES;\n"
           "});\n";
    const std::string busFolder = dir.file("bus");
    ::mkdir(busFolder.c_str(), 0755);
    std::ofstream(dir.file("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path=" << busFolder << "/socket</listen><auth>EXTERNAL</auth>\n"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    test::ChildProcess bus({"dbus-daemon", "--config-file=" + dir.file("bus.conf"), "--nofork"}, dir.file("bus.log"));
    const std::string address = "unix:path=" + busFolder + "/socket";
    for (int i = 0; i < 100 && !std::ifstream(busFolder + "/socket"); ++i) std::this_thread::sleep_for(50ms);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    test::ChildProcess authority(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c",
         "mount --bind \"$1\" /usr/share/polkit-1/actions && mount --bind \"$2\" /etc/polkit-1/rules.d && "
         "mount --bind \"$3\" /usr/share/polkit-1/rules.d && exec \"$4\"",
         "sh", actions, rules, empty, polkitd},
        dir.file("polkitd.log"));
    const auto acquired = [&] { return slurp(dir.file("polkitd.log")).find("Acquired the name") != std::string::npos; };
    for (int i = 0; i < 200 && !acquired(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(acquired()) << slurp(dir.file("polkitd.log"));

    EXPECT_EQ(verdictInChild(false), 0) << "the rule lets root in";
    if (::getpwuid(65534)) { EXPECT_EQ(verdictInChild(true), 1) << "anybody else must authenticate, and can't here"; }
    authority.stop();
    bus.stop();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace qm::host::owner_auth
