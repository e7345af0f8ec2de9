// The program's parts that need no display: the entry decision, send URLs, the single-instance
// socket and the relaunch script.
#include "host/shell/app/entry.h"
#include "host/shell/app/permissions.h"
#include "host/shell/app/relaunch.h"
#include "host/shell/app/send_url.h"
#include "host/shell/app/single_instance.h"
#include "host/widgets/symbols.h"
#include "host/shell/app/tray_icon.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "tests/support/checkout_dirs.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace qm::host::app {
namespace {

using widgets::hasBundledSymbol;
using widgets::symbolPixmap;

using namespace std::chrono_literals;

TEST(HostEntry, OnlyAFirstArgumentBeginningWithInviteIsACommand) {
    struct Row {
        std::vector<std::string> args;
        bool invite;
    };
    const Row rows[] = {
        {{"quillmere-host"}, false},
        {{"quillmere-host", "--invite", "extra"}, true},
        {{"quillmere-host", "--invite-bogus"}, true},
        {{"quillmere-host", "--invite-via-ssh", "a", "b", "c"}, true},
        {{"quillmere-host", "--Invite"}, false},
        {{"quillmere-host", "-x", "--invite"}, false},
        {{"quillmere-host", "quillmere-host://send?file=/a"}, false},
    };
    for (const auto& row : rows) {
        std::vector<char*> argv;
        for (const auto& a : row.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        SCOPED_TRACE(row.args.size() > 1 ? row.args[1] : "(none)");
        EXPECT_EQ(isInviteCommand(int(row.args.size()), argv.data()), row.invite);
        const auto status = runCommandLine(int(row.args.size()), argv.data());
        EXPECT_EQ(status.has_value(), row.invite);
        if (status) { EXPECT_EQ(*status, 1); }
    }
}

TEST(HostSendUrl, TakesAbsolutePathsOfSendUrlsOnly) {
    using Files = std::vector<std::string>;
    struct Row {
        const char* url;
        Files files;
    };
    const Row rows[] = {
        {"quillmere-host://send?file=/tmp/a&file=/tmp/b", {"/tmp/a", "/tmp/b"}},
        {"quillmere-host://send?file=%2Ftmp%2Fmy%20file.txt", {"/tmp/my file.txt"}},
        {"quillmere-host://send/?file=/a&file=/a", {"/a", "/a"}},
        {"quillmere-host://send?file=/a+b#file=/c", {"/a+b"}},
        {"quillmere-host://send?file=relative&file&file=&other=/x&file=/ok", {"/ok"}},
        {"quillmere-host://send?file=/bad%zz&file=/nul%00byte&file=/cut%2", {}},
        {"quillmere-host://open?file=/tmp/a", {}},
        {"quillmere-host://sender?file=/tmp/a", {}},
        {"Quillmere-host://send?file=/tmp/a", {}},
        {"quillmere-host://send", {}},
        {"file:///tmp/a", {}},
        {"", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(sendUrlFiles(row.url), row.files);
    }
}

TEST(HostSingleInstance, TheSecondLaunchHandsItsLineToTheFirst) {
    test::TempDir dir;
    const auto path = std::filesystem::path(dir.path()) / "host.socket";
    SingleInstance first(path);
    ASSERT_TRUE(first.running()) << first.problem();
    SingleInstance second(path);
    EXPECT_FALSE(second.running());
    EXPECT_TRUE(second.problem().empty());
    ASSERT_TRUE(SingleInstance::handOff(path, "url quillmere-host://send?file=/a"));
    ASSERT_TRUE(SingleInstance::handOff(path, "reopen"));
    std::vector<std::string> lines;
    for (int i = 0; i < 50 && lines.size() < 2; ++i) {
        first.acceptPending([&](const std::string& line) { lines.push_back(line); });
        if (lines.size() < 2) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"url quillmere-host://send?file=/a", "reopen"}));
}

TEST(HostSingleInstance, AStaleSocketIsTakenOverAndAnotherUserIsRefused) {
    test::TempDir dir;
    const auto path = std::filesystem::path(dir.path()) / "host.socket";
    {
        SingleInstance gone(path);
        ASSERT_TRUE(gone.running());
        // Left behind as a crashed instance would leave it.
        ::link(path.c_str(), (path.string() + ".kept").c_str());
    }
    ::rename((path.string() + ".kept").c_str(), path.c_str());
    SingleInstance next(path);
    EXPECT_TRUE(next.running()) << next.problem();

    if (::geteuid() != 0) GTEST_SKIP() << "another user's connection needs root to switch users";
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(path.c_str(), 0777);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(SingleInstance::handOff(path, "reopen") ? 0 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user could not even connect";
    std::vector<std::string> lines;
    std::this_thread::sleep_for(50ms);
    next.acceptPending([&](const std::string& line) { lines.push_back(line); });
    EXPECT_TRUE(lines.empty());
}

TEST(HostSingleInstance, SocketFolderIsPrivate) {
    test::TempDir dir;
    const std::string runtime = dir.path() + "/runtime";
    ::mkdir(runtime.c_str(), 0700);
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto path = SingleInstance::socketPath();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), runtime);
    ::chmod(runtime.c_str(), 0755);
    std::string problem;
    EXPECT_FALSE(SingleInstance::socketPath(&problem));
    EXPECT_NE(problem.find("not a private folder"), std::string::npos) << problem;
    if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}

// Where the session has no runtime folder, another local user once made the folder in /tmp the
// socket lived in before the person's host ran, and so switched its single instance off: a
// second start found no first one, nor did the file managers' hand-off. Now the socket is in the
// person's own home, where nobody else can make anything first. All in a child with a private
// /tmp of its own, where another user (nobody, by setuid) makes that old folder; then the first
// instance, and the program itself started a second time with a link, which it hands over.
TEST(HostSingleInstance, AFolderAnotherUserMadeInTmpLeavesTheSingleInstanceOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user needs root to switch users, and a private /tmp a mount namespace";
    const std::string program = test::buildPath("host/shell/app/quillmere-host");
    const std::string link = "quillmere-host://send?file=/srv/a%20b.txt";
    enum Outcome { fine = 0, noNamespace = 2, othersFolder, noPath, noFirst, secondRan, handOffFailed, notHanded };
    // Opened before the private /tmp hides it: the build may itself lie under /tmp.
    const int programFile = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(programFile, 0) << program;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
            ::_exit(noNamespace);
        const std::string old = "/tmp/quillmere-host-" + std::to_string(::getuid());
        const pid_t other = ::fork();
        if (other == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
            ::_exit(::mkdir(old.c_str(), 0700) == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(other, &status, 0);
        struct stat made {};
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || ::stat(old.c_str(), &made) != 0 || made.st_uid != 65534)
            ::_exit(othersFolder);
        char home[] = "/tmp/home.XXXXXX";
        if (!::mkdtemp(home)) ::_exit(noNamespace);
        ::setenv("HOME", home, 1);
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);

        const auto path = SingleInstance::socketPath();
        if (!path) ::_exit(noPath);
        SingleInstance first(*path);
        if (!first.running()) ::_exit(noFirst);
        // The program's second start hands its link over and ends at once; one that found no
        // first instance would go on to open a display and fail.
        const pid_t second = ::fork();
        if (second == 0) {
            char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(link.c_str()), nullptr};
            ::fexecve(programFile, argv, environ);
            ::_exit(127);
        }
        bool ended = false;
        for (int i = 0; i < 200 && !ended; ++i) {
            ended = ::waitpid(second, &status, WNOHANG) == second;
            if (!ended) std::this_thread::sleep_for(50ms);
        }
        if (!ended) {
            ::kill(second, SIGKILL);
            ::waitpid(second, &status, 0);
            ::_exit(secondRan);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ::_exit(handOffFailed);
        std::vector<std::string> lines;
        for (int i = 0; i < 100 && lines.empty(); ++i) {
            first.acceptPending([&](const std::string& line) { lines.push_back(line); });
            if (lines.empty()) std::this_thread::sleep_for(10ms);
        }
        ::_exit(lines == std::vector<std::string>{"url " + link} ? fine : notHanded);
    }
    ::close(programFile);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int outcome = WEXITSTATUS(status);
    if (outcome == noNamespace) GTEST_SKIP() << "no private /tmp could be made here";
    const char* what[] = {"", "", "", "the other user could not make the old folder", "no socket path",
                          "the first instance did not start", "the second start did not end",
                          "the second start did not hand its link over", "the first instance got no link"};
    EXPECT_EQ(outcome, fine) << (outcome < int(std::size(what)) ? what[outcome] : "?");
}

// The socket is found however deep the person's home lies: a path longer than a socket address
// holds is reached through its folder.
TEST(HostSingleInstance, ADeepHomeStillHoldsTheSocket) {
    test::TempDir dir;
    std::string deep = dir.path();
    while (deep.size() < 200) deep += "/a-rather-long-folder-name";
    std::filesystem::create_directories(deep);
    const char* saved[] = {std::getenv("XDG_RUNTIME_DIR"), std::getenv("XDG_STATE_HOME")};
    const std::string kept[] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : ""};
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_STATE_HOME", deep.c_str(), 1);
    std::string problem;
    const auto path = SingleInstance::socketPath(&problem);
    ASSERT_TRUE(path) << problem;
    // (Asserted: what follows removes that folder.)
    ASSERT_EQ(path->parent_path(), std::filesystem::path(deep) / "quillmere" / "instance");
    struct stat folder {};
    ASSERT_EQ(::lstat(path->parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    {
        SingleInstance first(*path);
        ASSERT_TRUE(first.running()) << first.problem();
        SingleInstance second(*path);
        EXPECT_FALSE(second.running());
        EXPECT_TRUE(second.problem().empty()) << second.problem();
        ASSERT_TRUE(SingleInstance::handOff(*path, "reopen"));
        std::vector<std::string> lines;
        for (int i = 0; i < 50 && lines.empty(); ++i) {
            first.acceptPending([&](const std::string& line) { lines.push_back(line); });
            if (lines.empty()) std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(lines, std::vector<std::string>{"reopen"});
    }
    EXPECT_FALSE(std::filesystem::exists(*path)) << "the socket outlived its instance";
    // A link in its folder's place is no private folder, whoever it points to.
    const auto folderPath = path->parent_path();
    std::filesystem::remove(folderPath);
    std::filesystem::create_directories(dir.path() + "/elsewhere");
    ::chmod((dir.path() + "/elsewhere").c_str(), 0700);
    std::filesystem::create_directory_symlink(dir.path() + "/elsewhere", folderPath);
    EXPECT_FALSE(SingleInstance::socketPath(&problem));
    EXPECT_NE(problem.find("not a private folder"), std::string::npos) << problem;
    for (int i = 0; i < 2; ++i) {
        const char* name = i == 0 ? "XDG_RUNTIME_DIR" : "XDG_STATE_HOME";
        if (saved[i]) ::setenv(name, kept[i].c_str(), 1);
        else ::unsetenv(name);
    }
}

TEST(HostRelaunch, TheShellWaitsForTheOldProcessThenStartsTheProgram) {
    EXPECT_EQ(relaunchScript(1234), "while kill -0 1234 2>/dev/null; do sleep 0.2; done; exec \"$0\"");
    // A program path with shell characters stays a path: it is $0, never script text.
    test::TempDir dir;
    const std::string marker = dir.path() + "/started";
    const std::string program = dir.path() + "/odd $(name) ; x";
    {
        std::FILE* file = std::fopen(program.c_str(), "w");
        ASSERT_TRUE(file);
        std::fprintf(file, "#!/bin/sh\necho started > '%s'\n", marker.c_str());
        std::fclose(file);
        ::chmod(program.c_str(), 0755);
    }
    // A child stands in for the quitting host: the relaunch waits for it.
    const pid_t host = ::fork();
    if (host == 0) {
        if (relaunchAfterExit(program)) ::usleep(500000);
        ::_exit(0);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "started before the old process ended";
    int status = 0;
    ::waitpid(host, &status, 0);
    bool started = false;
    for (int i = 0; i < 50 && !started; ++i) {
        std::this_thread::sleep_for(100ms);
        started = std::filesystem::exists(marker);
    }
    EXPECT_TRUE(started);
}

TEST(HostPermissions, RefreshTellsOnlyTheMemberThatChanged) {
    bool screen = true, control = false;
    Permissions permissions({[&] { return screen; }, [&] { return control; }});
    EXPECT_TRUE(permissions.screenRecording());
    EXPECT_FALSE(permissions.accessibility());
    int screenChanges = 0, controlChanges = 0;
    permissions.onScreenRecordingChange([&] { ++screenChanges; });
    permissions.onAccessibilityChange([&] { ++controlChanges; });
    permissions.refresh();
    EXPECT_EQ(screenChanges + controlChanges, 0);
    control = true;
    permissions.refresh();
    EXPECT_EQ(screenChanges, 0);
    EXPECT_EQ(controlChanges, 1);
    EXPECT_TRUE(permissions.accessibility());
    screen = false;
    permissions.refresh();
    EXPECT_EQ(screenChanges, 1);
    EXPECT_FALSE(permissions.screenRecording());
}

TEST(HostPermissions, OnXTheServerAsksNobodyAndXTestAnswers) {
    if (!test::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    test::TempDir dir;
    test::ChildProcess xvfb;
    // -noreset: each probe opens and closes its own connection, and a server that resets after
    // its last client refuses the next one for a moment.
    const auto number = test::startXServer({"Xvfb", "-screen", "0", "320x240x24", "-nolisten", "tcp", "-noreset"},
                                           dir.file("xvfb.log"), xvfb);
    if (!number) GTEST_SKIP() << "Xvfb did not start";
    const std::string display = ":" + std::to_string(*number);
    auto probe = Permissions::of(platform_desktop::openX11Backend(display));
    EXPECT_TRUE(probe.screenRecording());
    EXPECT_TRUE(probe.accessibility());
    EXPECT_FALSE(probe.askScreenRecording) << "an X server has nothing to ask";
    EXPECT_FALSE(probe.systemDialogs);
    ::setenv("QUILLMERE_TEST_DENY_SCREEN_CAPTURE", "1", 1);
    EXPECT_FALSE(probe.screenRecording());
    EXPECT_TRUE(probe.accessibility());
    ::unsetenv("QUILLMERE_TEST_DENY_SCREEN_CAPTURE");
    ::setenv("QUILLMERE_TEST_DENY_ACCESSIBILITY", "1", 1);
    EXPECT_FALSE(probe.accessibility());
    ::unsetenv("QUILLMERE_TEST_DENY_ACCESSIBILITY");
    // No display at all: nothing to control.
    auto none = Permissions::of(platform_desktop::openX11Backend(":" + std::to_string(*number + 50)));
    EXPECT_FALSE(none.accessibility());
}

TEST(HostTrayIcon, StatesAndTheirDrawingAtOneAndTwoTimes) {
    EXPECT_EQ(iconState(1, false, 2, true), IconState::attention);
    EXPECT_EQ(iconState(0, true, 0, false), IconState::attention);
    EXPECT_EQ(iconState(0, false, 1, false), IconState::connected);
    EXPECT_EQ(iconState(0, false, 0, true), IconState::connected);
    EXPECT_EQ(iconState(0, false, 0, false), IconState::idle);
    EXPECT_EQ(iconLabel(IconState::attention).toStdString(), "Quillmere access request");
    EXPECT_EQ(iconLabel(IconState::connected).toStdString(), "Quillmere Host, device connected");
    EXPECT_EQ(iconLabel(IconState::idle).toStdString(), "Quillmere Host");

    for (const double scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        // 27 x 22 units at 0.7 points each: 18.9 x 15.4 points.
        const auto idle = drawTrayIcon(IconState::idle, scale, Qt::black);
        EXPECT_EQ(idle.width(), int(std::ceil(18.9 * scale)));
        EXPECT_EQ(idle.height(), int(std::ceil(15.4 * scale)));
        const auto at = [&](const QImage& image, double unitX, double unitY) {
            return image.pixelColor(int(unitX * 0.7 * scale), int(unitY * 0.7 * scale));
        };
        // The screen's left edge (x 0..2 units) and the stand are drawn; the screen's middle is empty.
        EXPECT_GT(at(idle, 1, 8).alpha(), 128);
        EXPECT_GT(at(idle, 13.5, 20.8).alpha(), 128);
        EXPECT_EQ(at(idle, 13.5, 8).alpha(), 0);
        // Idle: no colour anywhere.
        bool coloured = false;
        for (int y = 0; y < idle.height(); ++y) {
            for (int x = 0; x < idle.width(); ++x) coloured = coloured || idle.pixelColor(x, y).saturation() > 40;
        }
        EXPECT_FALSE(coloured);
        // The dot sits in the bottom right, orange or green, with a transparent ring cut around it.
        const auto attention = drawTrayIcon(IconState::attention, scale, Qt::black);
        const QColor dot = at(attention, 22, 17);
        EXPECT_GT(dot.red(), 200);
        EXPECT_GT(dot.green(), 100);
        EXPECT_LT(dot.blue(), 60);
        const QColor green = at(drawTrayIcon(IconState::connected, scale, Qt::black), 22, 17);
        EXPECT_GT(green.green(), 150);
        EXPECT_LT(green.red(), 100);
        // The screen's bottom stroke crosses the ring: drawn when idle, cut away with a dot.
        EXPECT_GT(at(idle, 17, 16.5).alpha(), 128);
        EXPECT_LT(at(attention, 17, 16.5).alpha(), at(idle, 17, 16.5).alpha() / 2);
    }
}

namespace app_parts_test {

// Pixmaps need an application: one offscreen for the rest of the program.
void offscreenApplication() {
    if (QGuiApplication::instance()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "app_parts_test";
    static char* argv[] = {name, nullptr};
    static QGuiApplication application(argc, argv);
}

}  // namespace app_parts_test

TEST(HostSymbols, TheViewsNamesAreDrawnFromTheProgramsOwnSetInTheAskedColour) {
    app_parts_test::offscreenApplication();
    const QColor orange(255, 149, 0);
    std::vector<QImage> drawn;
    for (const char* name : {"iphone", "ipad", "laptopcomputer", "desktopcomputer", "arrow.up.circle", "pause.circle",
                             "checkmark.circle.fill", "xmark.circle", "exclamationmark.triangle.fill"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(hasBundledSymbol(name));
        for (const double ratio : {1.0, 2.0}) {
            const QPixmap pixmap = symbolPixmap(name, 16, orange, ratio);
            ASSERT_FALSE(pixmap.isNull());
            const QImage image = pixmap.toImage();
            EXPECT_EQ(image.width(), int(16 * ratio));
            // Ink in the asked colour, and room around it.
            int ink = 0, clear = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (c.alpha() == 0) ++clear;
                    else if (c.alpha() > 60 && std::abs(c.red() - 255) < 30 && std::abs(c.green() - 149) < 30 && c.blue() < 40)
                        ++ink;
                }
            }
            EXPECT_GT(ink, image.width()) << "drawn in the colour asked";
            EXPECT_GT(clear, image.width()) << "not a filled square";
            if (ratio == 1.0) drawn.push_back(image);
        }
    }
    // Each name has a drawing of its own.
    for (std::size_t i = 0; i < drawn.size(); ++i)
        for (std::size_t j = i + 1; j < drawn.size(); ++j) EXPECT_NE(drawn[i], drawn[j]) << i << " " << j;
    // A name outside the set is the icon theme's; with no such icon there is no picture at all.
    EXPECT_FALSE(hasBundledSymbol("no.such.symbol"));
    EXPECT_TRUE(symbolPixmap("no.such.symbol", 16, orange, 1.0).isNull());
}

}  // namespace
}  // namespace qm::host::app
