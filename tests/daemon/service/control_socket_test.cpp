// The control socket as root sets it up: what it does with a control folder it finds, the modes
// it gives, and whom it answers. No request here ever asks for a restart.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/control/control.h"
#include "daemon/service/control_socket.h"
#include "tests/daemon/support/run_binary.h"
#include "tests/support/test_env.h"

namespace {

// Returns a connected descriptor, or -1 with nothing left open. The caller owns it and normally
// passes it to ask(), which closes it. The address starts zeroed and the copy stops one byte
// short, so the path stays terminated.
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

// Sends one request and reads until the other side closes, so it returns only once the service
// hangs up. An empty result means the connection ended without an answer. The write's result is
// ignored because a refused caller may find the socket closed already; such a caller must also
// ignore SIGPIPE, as the child processes below do.
std::string ask(int fd, const std::string& line) {
    (void)::write(fd, line.data(), line.size());
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
}

// Uses lstat so that a symbolic link is reported as a link and not as the folder it leads to. If
// the path is missing, the zeroed struct gives 0, which is no file type at all.
mode_t mode_of(const std::string& path) {
    struct stat sb {};
    ::lstat(path.c_str(), &sb);
    return sb.st_mode;
}

// The whole reply to a request that names nothing known, newline included. Receiving it shows that
// the caller was let in and its request read, which is why the tests use it as the sign of access.
const std::string unknown =
    "{\"ok\":false,\"error\":\"Quillmere Host asked for something the network service doesn't know.\",\"code\":\"failed\"}\n";

TEST(ControlSocket, ReplacesALinkMovesAForeignFolderAsideAndAnswers) {
    if (!qm::test::running_as_root()) GTEST_SKIP() << "setting up the control socket needs root";
    qm::test::TempDir dir;
    const std::string control = dir.file("control");
    ::mkdir(dir.file("elsewhere").c_str(), 0700);
    // The link leads to a real folder, so a check that followed links would take it for a control
    // folder already in place.
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), control.c_str()), 0);
    {
        quillmered::test::Stderr err;
        // The result holds an error text on failure and is empty on success, hence ASSERT_FALSE.
        ASSERT_FALSE(quillmered::service::open_control_socket(control));
        EXPECT_EQ(quillmered::test::without_times(err.text()), "quillmered: removed " + control +
                                  ", which was a symbolic link, to make the control folder there\n");
    }
    EXPECT_TRUE(S_ISDIR(mode_of(control)));
    EXPECT_EQ(mode_of(control) & 0777, 0750u);
    EXPECT_EQ(mode_of(control + "/control.sock") & 0777, 0660u);
    // This thread is the client and blocks in ask(), so the socket must be served from elsewhere
    // after open_control_socket has returned.
    EXPECT_EQ(ask(connect_to(control + "/control.sock"), "{}\n"), unknown);

    // A folder another user owns keeps what is in it, beside the new one.
    const std::string foreign = dir.file("foreign");
    ::mkdir(foreign.c_str(), 0755);
    std::ofstream(foreign + "/theirs") << "x";
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ASSERT_FALSE(quillmered::service::open_control_socket(foreign));
    // The old folder is renamed with this process's id at the end, and its file must be found
    // there and not in the new folder.
    EXPECT_TRUE(std::ifstream(foreign + ".moved-" + std::to_string(::getpid()) + "/theirs").good());
    EXPECT_FALSE(std::ifstream(foreign + "/theirs").good());
    EXPECT_EQ(ask(connect_to(foreign + "/control.sock"), "\n"), unknown);
}

// `quillmered status` looks whether a service answers when its status is old (a full disk, say):
// that look asks nothing, so the daemon logs no restart request; a real request is logged.
TEST(ControlSocket, TheStatusCommandsLookIsNoRequestAndLeavesNoLogLine) {
    if (!qm::test::running_as_root()) GTEST_SKIP() << "setting up the control socket needs root";
    qm::test::TempDir dir;
    quillmered::test::write_file(dir.file("peers.json"), "{}");
    quillmered::test::write_file(dir.file("status.json"),
                                 "{\"public_key\":\"" + std::string(64, 'a') +
                                     "\",\"overlay_ip\":\"10.77.1.2\",\"interface\":\"qm0\",\"listen_port\":47200,"
                                     "\"peers\":[]}");
    quillmered::test::make_old(dir.file("status.json"));
    quillmered::test::Stderr err;
    ASSERT_FALSE(quillmered::service::open_control_socket(dir.file("control")));
    // Runs the command as a separate program, which finds the socket being served by this test
    // process.
    const auto status = quillmered::test::run_quillmered({"status", "--dir", dir.path()});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("The network service is running but can't write its status"), std::string::npos)
        << status.out;
    EXPECT_EQ(ask(connect_to(dir.file("control/control.sock")), "\n"), unknown);
    // Compares the whole captured output, not a part of it: the one line belongs to the request
    // just above, so the status command's look left none. The uid is 0 because the test itself is
    // the caller and runs as root.
    EXPECT_EQ(quillmered::test::without_times(err.text()), "quillmered: restart asked through the control socket: failed (uid 0)\n");
}

// Passes open_control_socket a hook that it calls at its set-up steps, and uses it to swap the
// folder at a chosen moment. Set-up must then stop with an error, and must not have changed the
// owner, mode or content of the file the planted link leads to.
TEST(ControlSocket, AFolderSwappedDuringSetUpIsLeftAloneAndTheTargetUntouched) {
    if (!qm::test::running_as_root()) GTEST_SKIP() << "setting up the control socket needs root";
    using quillmered::service::ControlSetupStep;
    struct Case {
        const char* name;
        ControlSetupStep at;
        const char* planted;  // what takes the folder's place
        // The middle of the expected error, between the folder's path and "; leaving it alone".
        const char* says;
    };
    const std::vector<Case> cases = {
        {"link after the folder is made", ControlSetupStep::folder_made, "link",
         "was replaced by a link or a file during set-up"},
        {"another user's folder after it is made", ControlSetupStep::folder_made, "folder",
         "was replaced by another user's folder during set-up"},
        {"link after the socket is bound", ControlSetupStep::socket_bound, "link", "was replaced during set-up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qm::test::TempDir dir;
        const std::string control = dir.file("control");
        const std::string target = dir.file("target");
        std::ofstream(target) << "keep";
        // The target gets an owner and a mode that differ from those set-up gives to its own
        // folder and socket, so a chown or chmod that went through the link would show.
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        struct stat before {};
        ASSERT_EQ(::stat(target.c_str(), &before), 0);
        // The hook acts at one step and ignores the others. It renames the folder instead of
        // deleting it, so this works even when a socket is already bound inside. A failed ASSERT
        // here leaves only the lambda, not the test.
        const auto swap = [&](ControlSetupStep step) {
            if (step != c.at) return;
            ASSERT_EQ(::rename(control.c_str(), dir.file("taken").c_str()), 0);
            if (std::string(c.planted) == "link") {
                ASSERT_EQ(::symlink(target.c_str(), control.c_str()), 0);
            } else {
                ASSERT_EQ(::mkdir(control.c_str(), 0777), 0);
                // The owner is what sets this case apart: the replacement is a real folder, so a
                // check of the file type alone would accept it.
                ASSERT_EQ(::chown(control.c_str(), 65534, 65534), 0);
            }
        };
        const auto error = quillmered::service::open_control_socket(control, swap);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, control + " " + c.says + "; leaving it alone");
        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, 65534u);
        EXPECT_EQ(after.st_gid, 65534u);
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_EQ(quillmered::test::slurp(target), "keep");
        EXPECT_FALSE(std::ifstream(target + "/control.sock").good());
    }
}

// Whether a process of user "nobody" holding exactly `groups` gets an answer from the socket at
// the abstract address `addr`.
bool answered_as_nobody(const sockaddr_un& addr, socklen_t len, const std::vector<gid_t>& groups) {
    // Dropping root can't be undone, so a child process does it. It exits with 0 when answered, 1
    // when not, and 2 or 3 when it couldn't change user or connect.
    pid_t caller = ::fork();
    if (caller == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::signal(SIGPIPE, SIG_IGN);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) ::_exit(3);
        ::_exit(ask(fd, "{}\n") == unknown ? 0 : 1);
    }
    int status = 0;
    ::waitpid(caller, &status, 0);
    // A status above 1 means the caller never got as far as asking. Without this check it would
    // pass for a refusal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "caller status " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sets the two sources of group membership against each other. The handler sees a group file that
// lists the user in 4242, while the callers differ only in whether their process holds that group.
TEST(ControlSocket, TheCallersOwnGroupsCountNotTheGroupDatabase) {
    if (!qm::test::running_as_root()) GTEST_SKIP() << "changing to another user and binding /etc/group need root";
    if (!::getpwuid(65534)) GTEST_SKIP() << "no user 65534 on this machine";
    qm::test::TempDir dir;
    // The database lists "nobody" in group 4242; seen only by the handler, in a mount namespace.
    const std::string group_file = dir.file("group");
    std::ostringstream groups;
    // Keeps the machine's own groups and adds one line in the form name, password, id, members.
    groups << std::ifstream("/etc/group").rdbuf() << "qmcontrol:x:4242:" << ::getpwuid(65534)->pw_name << "\n";
    std::ofstream(group_file) << groups.str();

    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "qm-control-groups-" + std::to_string(::getpid());
    // Leaving the first byte zero makes this an abstract address. It has no file, so no file
    // permissions decide who may connect, and the handler's new mount namespace doesn't affect it.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // Every byte within the length is part of an abstract name, so trailing zeros must not be
    // counted. With process id 1234 the name has 22 characters, and the length is 2 + 1 + 22 = 25.
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // Listening starts before the fork, so a caller can connect and wait in the queue while the
    // handler is still setting up its mounts.
    ASSERT_EQ(::listen(listener, 4), 0);

    pid_t handler = ::fork();
    if (handler == 0) {
        // The mounts are made private before the bind; otherwise the replaced /etc/group could
        // spread to the rest of the machine.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(group_file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(2);
        // Confirms that the replaced file is really in use, since the refusal below would prove
        // nothing without it.
        if (!::getgrgid(4242)) ::_exit(3);
        quillmered::control::Access access;
        access.group = 4242;
        quillmered::control::Shared shared(std::make_unique<quillmered::control::ThisMachine>(), access);
        // One turn for each of the two callers below, in the same order.
        for (int i = 0; i < 2; ++i) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) ::_exit(4);
            shared.connections = 1;
            quillmered::control::handle(fd, shared);
        }
        ::_exit(0);
    }
    // Listed in the database but not holding the group: refused. Holding it though unlisted: answered.
    EXPECT_FALSE(answered_as_nobody(addr, len, {}));
    EXPECT_TRUE(answered_as_nobody(addr, len, {4242}));
    int status = 0;
    ::waitpid(handler, &status, 0);
    // The exit status tells what failed: 2 the mounts, 3 the group lookup, 4 the accept.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "handler status " << status;
    ::close(listener);
}

// The folder and the socket are opened to everyone, so the connection itself succeeds and any
// refusal comes from handle().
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
    // The child was forked earlier and holds no copy of this descriptor, so closing it here is
    // enough to end the child's read.
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The default access names no group, so user 65534 has none to be admitted by.
    quillmered::control::Shared shared(std::make_unique<quillmered::control::ThisMachine>(), {});
    shared.connections = 1;
    // This must close the connection before it returns: the child reads until the end, and waitpid
    // below would otherwise never finish.
    quillmered::control::handle(fd, shared);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    // 0 means the reply was empty, 1 that something was answered, and 2 or 3 that the child failed
    // before asking.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(listener);
}

}  // namespace
