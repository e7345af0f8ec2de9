// The send link round trip: what the file manager's action builds, the host reads back to the
// same paths; and the program through xdg-open with a scheme handler of the test's own.
#include "constants/build_version.h"
#include "file_manager/send_link.h"
#include "host/shell/app/send_url.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include "tests/support/checkout_dirs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace qm::file_manager {
namespace {

const std::string sendPath = qm::test::buildPath("file_manager/quillmere-send");

TEST(SendLink, PathsComeBackWhole) {
    const std::vector<std::vector<std::string>> cases = {
        {"/tmp/a b.txt", "/tmp/\u00e9.pdf", "/tmp/x+y&z.txt"},
        {"/h/100%.txt", "/h/q?=#;,'\"\\", "/h/tab\there", "/h/new\nline", "/h/~user/-_."},
        {"/only"},
    };
    for (const auto& paths : cases) {
        const auto link = sendLink(paths);
        EXPECT_EQ(link.rfind("quillmere-host://send?file=", 0), 0u) << link;
        for (const char c : link.substr(std::string("quillmere-host://send?").size())) {
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::string("-._~/%=&").find(c) != std::string::npos)
                << link;
        }
        EXPECT_EQ(host::app::sendUrlFiles(link), paths) << link;
    }
    EXPECT_EQ(encodedPath("/a b+c"), "/a%20b%2Bc");
    EXPECT_EQ(sendLink({}), "quillmere-host://send");
}

TEST(SendLink, ArgumentsBecomeAbsolutePaths) {
    struct Case {
        std::string argument, expected;
    };
    for (const auto& c : std::vector<Case>{{"/a/b", "/a/b"},
                                           {"b c.txt", "/home/u/b c.txt"},
                                           {"file:///a/b%20c", "/a/b c"},
                                           {"file://localhost/a", "/a"},
                                           {"file://other/a", ""},
                                           {"file:///a%00b", ""},
                                           {"file:///a%2", ""},
                                           {"https://example.com/a", "/home/u/https://example.com/a"},
                                           {"", ""}}) {
        EXPECT_EQ(absolutePath(c.argument, "/home/u"), c.expected) << c.argument;
    }
    EXPECT_EQ(absolutePath("b", ""), "");
}

// xdg-open with the scheme given to a handler script that writes each link it gets to a file
// (xdg-open looks for scheme handlers only where a display is named; the script needs none).
TEST(QuillmereSend, OpensOneLinkThroughTheDesktopAndAnswersItsOptions) {
    QM_REQUIRE_PROGRAM("xdg-open");
    QM_REQUIRE_PROGRAM("xdg-mime");
    test::TempDir dir;
    const fs::path root(dir.path());
    const auto data = root / "data", config = root / "config", got = root / "links.txt";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    const auto handler = root / "handler.sh";
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << got.string() << "'\n";
    ::chmod(handler.c_str(), 0755);
    std::ofstream(data / "applications" / "test-send.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/quillmere-host;\nNoDisplay=true\n";
    const std::string env = "env -i PATH=\"$PATH\" DISPLAY=:999 HOME='" + root.string() + "' XDG_DATA_HOME='" + data.string() +
                            "' XDG_CONFIG_HOME='" + config.string() + "' XDG_DATA_DIRS=/nonexistent ";
    auto registered = test::shell(env + "xdg-mime default test-send.desktop x-scheme-handler/quillmere-host");
    ASSERT_EQ(registered.exit_status, 0) << registered.output;

    const std::vector<std::string> files = {(root / "a b.txt").string(), (root / "\u00e9.pdf").string(),
                                            (root / "x+y&z.txt").string()};
    std::string command = env + "'" + sendPath + "'";
    for (const auto& file : files) command += " '" + file + "'";
    auto nothing = test::shell(env + "'" + sendPath + "'");
    EXPECT_EQ(nothing.exit_status, 0);
    auto opened = test::shell(command);
    EXPECT_EQ(opened.exit_status, 0) << opened.output;
    std::string text;
    for (int i = 0; i < 100 && text.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        std::ifstream in(got);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::this_thread::sleep_for(200ms);
    std::ifstream in(got);
    text.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(text.empty()) << "no link reached the handler: " << opened.output;
    std::istringstream lines(text);
    std::vector<std::string> links;
    for (std::string line; std::getline(lines, line);) links.push_back(line);
    ASSERT_EQ(links.size(), 1u) << text;
    EXPECT_EQ(links[0].rfind("quillmere-host://send?", 0), 0u) << links[0];
    EXPECT_EQ(host::app::sendUrlFiles(links[0]), files) << links[0];

    // Options are answered at once and open nothing; after "--" an option's name is a file.
    struct Case {
        std::string arguments, output;
        int status;
    };
    for (const auto& c : std::vector<Case>{{"--help", "Usage: quillmere-send [--] FILE...", 0},
                                           {"--version", "quillmere-send " + std::string(qm::constants::build_version()) + "\n", 0},
                                           {"--help '" + files[0] + "'", "Usage: quillmere-send [--] FILE...", 0},
                                           {"-x '" + files[0] + "'", "quillmere-send: unknown option \"-x\"", 2}}) {
        auto ran = test::shell(env + "'" + sendPath + "' " + c.arguments + " 2>&1");
        EXPECT_EQ(ran.exit_status, c.status) << c.arguments << ": " << ran.output;
        EXPECT_EQ(ran.output.rfind(c.output, 0), 0u) << c.arguments << ": " << ran.output;
    }
    auto named = test::shell("cd '" + root.string() + "' && " + env + "'" + sendPath + "' -- --help");
    EXPECT_EQ(named.exit_status, 0) << named.output;
    for (int i = 0; i < 100 && links.size() < 2; ++i) {
        std::this_thread::sleep_for(50ms);
        std::ifstream again(got);
        links.clear();
        for (std::string line; std::getline(again, line);) links.push_back(line);
    }
    ASSERT_EQ(links.size(), 2u) << "the options opened a link, or \"-- --help\" none";
    EXPECT_EQ(host::app::sendUrlFiles(links[1]), std::vector<std::string>{(root / "--help").string()});
}

}  // namespace
}  // namespace qm::file_manager
