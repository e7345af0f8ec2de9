// The owner check against a stand-in polkit authority on a bus of the test's own: yes and no are
// passed on, and without an authority the check fails closed unless the account has no password.
#include "host/owner_auth/owner_auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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
                  "unix-process app.quillmere.host.auth-self make an invite that reaches your other Macs 1 True\n");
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

}  // namespace
}  // namespace qm::host::owner_auth
