// The control socket as root sets it up: what it does with a control folder it finds, the modes
// it gives, and whom it answers. No request here ever asks for a restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "daemon/control/control.h"
#include "daemon/service/entry.h"
#include "tests/support/test_env.h"

namespace {

int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string ask(int fd, const std::string& line) {
    (void)::write(fd, line.data(), line.size());
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
}

mode_t mode_of(const std::string& path) {
    struct stat sb {};
    ::lstat(path.c_str(), &sb);
    return sb.st_mode;
}

const std::string unknown =
    "{\"ok\":false,\"error\":\"Quillmere Host asked for something the network service doesn't know.\",\"code\":\"failed\"}\n";

TEST(ControlSocket, ReplacesALinkMovesAForeignFolderAsideAndAnswers) {
    if (!qm::test::running_as_root()) GTEST_SKIP() << "setting up the control socket needs root";
    qm::test::TempDir dir;
    const std::string control = dir.file("control");
    ::mkdir(dir.file("elsewhere").c_str(), 0700);
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), control.c_str()), 0);
    ASSERT_FALSE(quillmered::service::open_control_socket(control));
    EXPECT_TRUE(S_ISDIR(mode_of(control)));
    EXPECT_EQ(mode_of(control) & 0777, 0750u);
    EXPECT_EQ(mode_of(control + "/control.sock") & 0777, 0660u);
    EXPECT_EQ(ask(connect_to(control + "/control.sock"), "{}\n"), unknown);

    // A folder another user owns keeps what is in it, beside the new one.
    const std::string foreign = dir.file("foreign");
    ::mkdir(foreign.c_str(), 0755);
    std::ofstream(foreign + "/theirs") << "x";
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ASSERT_FALSE(quillmered::service::open_control_socket(foreign));
    EXPECT_TRUE(std::ifstream(foreign + ".moved-" + std::to_string(::getpid()) + "/theirs").good());
    EXPECT_FALSE(std::ifstream(foreign + "/theirs").good());
    EXPECT_EQ(ask(connect_to(foreign + "/control.sock"), "\n"), unknown);
}

TEST(ControlSocket, ACallerOutsideTheServiceGroupGetsNoAnswer) {
    if (!qm::test::running_as_root()) GTEST_SKIP() << "changing to another user needs root";
    qm::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = dir.file("open.sock");
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::chmod(path.c_str(), 0666);

    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // The daemon may hang up before the request is written; that must not kill the caller.
        ::signal(SIGPIPE, SIG_IGN);
        int fd = connect_to(path);
        if (fd < 0) ::_exit(3);
        ::_exit(ask(fd, "{}\n").empty() ? 0 : 1);
    }
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    quillmered::control::Shared shared(std::make_unique<quillmered::control::ThisMachine>(), {});
    shared.connections = 1;
    quillmered::control::handle(fd, shared);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(listener);
}

}  // namespace
