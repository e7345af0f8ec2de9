#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/control/control.h"
#include "host/services/restart/mac_restart.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

namespace qm::host {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

int listenAt(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Serves one connection with a fixed answer, recording what the client wrote.
struct OneShotServer {
    std::string received;
    std::thread thread;
    OneShotServer(int listener, std::string answer) {
        thread = std::thread([this, listener, answer] {
            int fd = ::accept(listener, nullptr, nullptr);
            char buf[256];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                received.append(buf, static_cast<std::size_t>(n));
                if (received.find('\n') != std::string::npos) break;
            }
            if (!answer.empty()) (void)::write(fd, answer.data(), answer.size());
            ::close(fd);
            ::close(listener);
        });
    }
    ~OneShotServer() { thread.join(); }
};

TEST(MacRestart, RequestLines) {
    EXPECT_EQ(MacRestart::requestLine("ana", std::nullopt), "{\"restart\":{\"user\":\"ana\"}}\n");
    EXPECT_EQ(MacRestart::requestLine("ana", ""), "{\"restart\":{\"user\":\"ana\",\"password\":\"\"}}\n");
    EXPECT_EQ(MacRestart::requestLine("a\"b", "p\\w\n\x01"),
              "{\"restart\":{\"user\":\"a\\\"b\",\"password\":\"p\\\\w\\u000a\\u0001\"}}\n");
}

TEST(MacRestart, Outcomes) {
    using A = std::variant<std::string, ExchangeFailure>;
    const struct {
        A answer;
        RestartOutcome expected;
    } cases[] = {
        {ExchangeFailure::unavailable, {false, false, restart_text::unavailable}},
        {ExchangeFailure::denied, {false, false, restart_text::denied}},
        {std::string("not json\n"), {false, false, restart_text::notUnderstood}},
        {std::string("[true]\n"), {false, false, restart_text::notUnderstood}},
        {std::string("{\"ok\":true,\"error\":\"x\",\"code\":\"busy\"}\n"), {true, false, std::nullopt}},
        {std::string("{\"ok\":\"true\"}\n"), {false, false, std::nullopt}},
        {std::string("{\"ok\":false,\"code\":\"password-needed\",\"error\":\"x\"}\n"), {false, true, std::nullopt}},
        {std::string("{\"ok\":false,\"code\":\"wrong-password\"}\n"), {false, true, restart_text::passwordRefused}},
        {std::string("{\"ok\":false,\"code\":\"wrong-password\",\"error\":\"No.\"}\n"), {false, true, "No."}},
        {std::string("{\"ok\":false,\"code\":\"busy\",\"error\":\"Busy.\"}\n"), {false, false, "Busy."}},
        {std::string("{\"ok\":false,\"code\":\"failed\"}\n"), {false, false, std::nullopt}},
    };
    for (const auto& c : cases) {
        const auto got = MacRestart::outcome(c.answer);
        EXPECT_EQ(got, c.expected) << (std::holds_alternative<std::string>(c.answer) ? std::get<std::string>(c.answer) : "failure");
    }
}

TEST(MacRestart, AnswersThatEndTheExchange) {
    test::TempDir dir;
    EXPECT_EQ(MacRestart::request("ana", std::nullopt, dir.file("missing.sock")).reason, restart_text::unavailable);
    EXPECT_EQ(MacRestart::request("ana", std::nullopt, "/" + std::string(120, 'x')).reason, restart_text::unavailable);
    {
        OneShotServer silent(listenAt(dir.file("silent.sock")), "");
        EXPECT_EQ(MacRestart::request("ana", std::nullopt, dir.file("silent.sock")).reason, restart_text::unavailable);
    }
    {
        // An endless line is cut at the limit and is then no answer at all.
        OneShotServer endless(listenAt(dir.file("long.sock")), "{\"ok\":true,\"x\":\"" + std::string(20000, 'a'));
        auto raw = MacRestart::exchange("{}\n", dir.file("long.sock"));
        ASSERT_TRUE(std::holds_alternative<std::string>(raw));
        EXPECT_EQ(std::get<std::string>(raw).size(), MacRestart::maxAnswerBytes);
        EXPECT_EQ(MacRestart::outcome(raw).reason, restart_text::notUnderstood);
    }
}

// The daemon's own control code answering as root, with a computer that only records restarts.
struct RecordingMachine final : quillmered::control::Machine {
    std::atomic<int>* restarts;
    explicit RecordingMachine(std::atomic<int>* r) : restarts(r) {}
    std::optional<bool> filevault_on() const override { return false; }
    bool supports_authrestart() const override { return false; }
    std::optional<std::string> authrestart(const std::string&) const override { return "no"; }
    std::optional<std::string> restart() const override {
        ++*restarts;
        return std::nullopt;
    }
};

TEST(MacRestart, RestartsThroughTheDaemonsControlSocket) {
    if (!test::running_as_root()) GTEST_SKIP() << "the control socket answers only when its server runs as root";
    test::TempDir dir;
    std::atomic<int> restarts{0};
    const auto path = dir.file("control.sock");
    int listener = listenAt(path);
    ASSERT_GE(listener, 0);
    auto shared = std::make_shared<quillmered::control::Shared>(std::make_unique<RecordingMachine>(&restarts));
    ASSERT_TRUE(quillmered::control::listen(listener, shared));
    EXPECT_EQ(MacRestart::request("ana", std::nullopt, path), (RestartOutcome{true, false, std::nullopt}));
    EXPECT_EQ(restarts.load(), 1);
}

TEST(MacRestart, SocatAsTheDaemonAndAsAnotherUser) {
    QM_REQUIRE_PROGRAM("socat");
    if (!test::running_as_root()) GTEST_SKIP() << "serving a socket as root and as nobody needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody here";
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);

    // A root peer answering wrong-password receives exactly the request line.
    const auto sock = dir.file("root.sock"), got = dir.file("root.got"), answer = dir.file("answer");
    std::ofstream(answer) << "{\"ok\":false,\"code\":\"wrong-password\"}\n";
    test::ChildProcess root({"socat", "UNIX-LISTEN:" + sock, "SYSTEM:head -n1 >" + got + "; cat " + answer});
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(sock); }));
    EXPECT_EQ(MacRestart::request("ana", std::nullopt, sock),
              (RestartOutcome{false, true, std::string(restart_text::passwordRefused)}));
    EXPECT_EQ(readFile(got), "{\"restart\":{\"user\":\"ana\"}}\n");

    // A socket served by another user is never written to.
    const auto open = dir.file("open");
    std::filesystem::create_directory(open);
    ::chmod(open.c_str(), 0777);
    const auto theirs = open + "/control.sock", theirsGot = open + "/got";
    test::ChildProcess other({"runuser", "-u", "nobody", "--", "socat", "UNIX-LISTEN:" + theirs + ",mode=666",
                              "SYSTEM:cat >" + theirsGot});
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(theirs); }));
    EXPECT_EQ(MacRestart::request("ana", "secret", theirs), (RestartOutcome{false, false, std::string(restart_text::unavailable)}));
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(theirsGot); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(std::filesystem::file_size(theirsGot), 0u);
}

TEST(Readiness, AutomaticLoginFromEachDisplayManager) {
    test::TempDir dir;
    const struct {
        std::string file;
        std::string text;
        bool on;
    } cases[] = {
        {"gdm.conf", "[daemon]\nAutomaticLoginEnable=True\nAutomaticLogin=ana\n", true},
        {"gdm.conf", "[daemon]\nAutomaticLoginEnable=false\nAutomaticLogin=ana\n", false},
        {"gdm.conf", "[daemon]\n# AutomaticLoginEnable=true\nAutomaticLogin=ana\n", false},
        {"lightdm.conf", "[Seat:*]\nautologin-user=ana\n", true},
        {"lightdm.conf", "[Seat:*]\nautologin-user=\n", false},
        {"sddm.conf", "[Autologin]\nUser=ana\nSession=plasma\n", true},
        {"sddm.conf", "[General]\nUser=ana\n", false},
    };
    for (const auto& c : cases) {
        std::ofstream(dir.file(c.file)) << c.text;
        ReadinessSources s;
        s.gdmFiles = {dir.file("gdm.conf")};
        s.lightdmFiles = {dir.file("lightdm.conf")};
        s.sddmFiles = {dir.file("sddm.conf")};
        EXPECT_EQ(autoLoginConfigured(s), c.on) << c.file << ": " << c.text;
        std::filesystem::remove(dir.file(c.file));
    }
    // A later drop-in file overrides an earlier one.
    std::filesystem::create_directories(dir.file("lightdm.conf.d"));
    std::ofstream(dir.file("lightdm.conf.d/10-auto.conf")) << "[Seat:*]\nautologin-user=ana\n";
    std::ofstream(dir.file("lightdm.conf")) << "[Seat:*]\nautologin-user=\n";
    ReadinessSources s;
    s.gdmFiles = s.sddmFiles = {};
    s.lightdmFiles = {dir.file("lightdm.conf.d"), dir.file("lightdm.conf")};
    EXPECT_FALSE(autoLoginConfigured(s));
}

// Remote login and screen sharing read from real servers on loopback, in a namespace of the
// test's own so the machine's own ports don't count.
TEST(Readiness, RemoteLoginAndScreenSharingFromLocalServers) {
    QM_REQUIRE_NAMESPACES();
    QM_REQUIRE_PROGRAM("sshd");
    QM_REQUIRE_PROGRAM("x11vnc");
    QM_REQUIRE_PROGRAM("Xvfb");
    test::TempDir dir;
    test::NetNamespace ns("ready");
    ASSERT_TRUE(ns.ok());
    std::ofstream(dir.file("crypttab")) << "root UUID=1 none luks\n";
    ReadinessSources sources;
    sources.crypttab = dir.file("crypttab");
    sources.gdmFiles = sources.lightdmFiles = sources.sddmFiles = {};
    {
        test::EnterNamespace inside(ns);
        ASSERT_TRUE(inside.ok());
        auto before = readiness(true, sources);
        EXPECT_FALSE(before.remoteLogin);
        EXPECT_FALSE(before.screenSharing);
    }
    test::ChildProcess xvfb;
    auto display = test::startXServer({"Xvfb", "-nolisten", "tcp", "-screen", "0", "320x240x24"}, dir.file("xvfb.log"), xvfb);
    ASSERT_TRUE(display);
    auto sshd = ns.spawn({"/usr/sbin/sshd", "-D", "-p", "22", "-o", "PidFile=none"}, dir.file("sshd.log"));
    auto vnc = ns.spawn({"x11vnc", "-display", ":" + std::to_string(*display), "-rfbport", "5900", "-localhost",
                         "-forever", "-nopw", "-quiet"},
                        dir.file("x11vnc.log"));
    test::EnterNamespace inside(ns);
    ASSERT_TRUE(inside.ok());
    ASSERT_TRUE(waitFor([] { return localPortAnswers(22) && localPortAnswers(5900); }, 15s))
        << readFile(dir.file("sshd.log")) << readFile(dir.file("x11vnc.log"));
    const auto facts = readiness(true, sources);
    EXPECT_EQ(facts, (unattended::UnattendedFacts{true, true, false, false, std::nullopt, true, true}));
    EXPECT_EQ(unattended::UnattendedAdvice::lines(facts).size(), 5u);
}

}  // namespace
}  // namespace qm::host
