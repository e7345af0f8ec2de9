// The menu reader and the prompt watcher against a real accessibility bus: a private session bus
// on a screen of its own starts the bus launcher, a Qt application shows its menus, zenity asks
// for a password.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "host/services/accessibility/accessibility_thread.h"
#include "host/services/accessibility/menu_reader.h"
#include "host/services/accessibility/prompt_watcher.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"
#include "tests/support/checkout_dirs.h"

namespace qm::host {
namespace {

using namespace std::chrono_literals;

const std::string menuAppPath = qm::test::buildPath("tests/tools/menu_app/menu_app");

// One bus, screen and tree for the whole program: the library takes one tree per process.
struct Desktop {
    test::TempDir dir;
    test::ChildProcess xvfb, bus;
    std::string display, address, unavailable;
    std::unique_ptr<platform_accessibility::Tree> tree;
    std::unique_ptr<AccessibilityThread> thread;

    Desktop() {
        for (const char* program : {"Xvfb", "dbus-daemon", "zenity"}) {
            if (!test::find_program(program)) {
                unavailable = std::string(program) + " is not installed";
                return;
            }
        }
        if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher")) {
            unavailable = "the accessibility bus launcher (at-spi2-core) is not installed";
            return;
        }
        const auto number =
            test::startXServer({"Xvfb", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"}, dir.file("xvfb.log"), xvfb);
        if (!number) {
            unavailable = "Xvfb did not start";
            return;
        }
        display = ":" + std::to_string(*number);
        address = "unix:path=" + dir.file("bus");
        bus = test::ChildProcess({"env", "DISPLAY=" + display, "XDG_RUNTIME_DIR=" + dir.path(), "dbus-daemon", "--session",
                                  "--nofork", "--address=" + address},
                                 dir.file("bus.log"));
        for (int i = 0; i < 100 && !std::filesystem::exists(dir.file("bus")); ++i) std::this_thread::sleep_for(20ms);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        std::string problem;
        thread = std::make_unique<AccessibilityThread>([&] { tree = platform_accessibility::openAtspiTree(&problem); },
                                                       [&] { tree.reset(); });
        std::promise<void> opened;
        thread->post([&opened] { opened.set_value(); });
        opened.get_future().wait();
        if (!tree) unavailable = "no accessibility tree: " + problem;
    }
    ~Desktop() { thread.reset(); }

    // Runs `work` on the tree's thread and waits for it.
    template <class F>
    auto run(F work) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        thread->post([&task] { task(); });
        return result.get();
    }
    std::vector<std::string> environment() const {
        return {"env", "DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + address, "XDG_RUNTIME_DIR=" + dir.path(),
                "QT_QPA_PLATFORM=xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
    }
};

Desktop& desktop() {
    static Desktop shared;
    return shared;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

TEST(AccessibilityBus, ZenitysPasswordDialogIsAnsweredThroughTheTree) {
    if (!test::running_as_root()) GTEST_SKIP() << "the screen and bus are started as root";
    auto& d = desktop();
    if (!d.unavailable.empty()) GTEST_SKIP() << d.unavailable;
    test::TempDir out;
    auto argv = d.environment();
    argv.insert(argv.end(), {"sh", "-c", "zenity --password --title=Auth; echo \"exit $?\""});
    test::ChildProcess zenity(argv, out.file("zenity.log"));
    PromptWatcher watcher(d.tree.get(), ::getpid());
    std::vector<wire::MacPrompt> prompts;
    ASSERT_TRUE(eventually([&] {
        prompts = d.run([&] {
            watcher.scan();
            return watcher.last();
        });
        return !prompts.empty();
    })) << zenity.log();
    ASSERT_EQ(prompts.size(), 1u);
    const auto& prompt = prompts.front();
    EXPECT_EQ(prompt.app, "zenity");
    EXPECT_EQ(prompt.title, "Auth");
    EXPECT_EQ(prompt.buttons, (std::vector<std::string>{"Cancel", "OK"}));
    ASSERT_EQ(prompt.fields.size(), 1u);
    EXPECT_TRUE(prompt.fields.front().secure);

    EXPECT_TRUE(d.run([&] { return watcher.answer(prompt.id, "OK", {"s3cret"}); }));
    EXPECT_TRUE(eventually([&] { return zenity.log().find("exit") != std::string::npos; })) << zenity.log();
    EXPECT_EQ(zenity.log().find("s3cret\nexit 0"), zenity.log().rfind("s3cret")) << zenity.log();
    EXPECT_NE(zenity.log().find("s3cret\nexit 0"), std::string::npos) << zenity.log();
    EXPECT_TRUE(eventually([&] {
        return d.run([&] {
            watcher.scan();
            return watcher.last().empty();
        });
    }));
}

TEST(AccessibilityBus, AQtApplicationsMenusAreReadAndPressed) {
    if (!test::running_as_root()) GTEST_SKIP() << "the screen and bus are started as root";
    auto& d = desktop();
    if (!d.unavailable.empty()) GTEST_SKIP() << d.unavailable;
    test::TempDir out;
    auto argv = d.environment();
    argv.push_back(menuAppPath);
    test::ChildProcess app(argv, out.file("app.log"));
    MenuReader reader(d.tree.get(), runtime::continuousNow);
    std::vector<files::MenuEntry> entries;
    ASSERT_TRUE(eventually([&] {
        auto read = d.run([&] { return reader.menu(app.pid()); });
        if (auto* found = std::get_if<std::vector<files::MenuEntry>>(&read)) entries = *found;
        return entries.size() >= 6;
    })) << app.log();
    std::vector<std::string> lines;
    for (const auto& e : entries) {
        std::string line = e.parents().empty() ? e.title() : e.parents() + " \u203a " + e.title();
        if (e.shortcut) line += " " + *e.shortcut;
        if (!e.enabled) line += " (disabled)";
        lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"File \u203a New \u2303N", "File \u203a Save As \u2303\u21e7S",
                                               "File \u203a Quit", "Edit \u203a Copy (disabled)",
                                               "Edit \u203a Paste \u2303V", "Tools \u203a Deep \u203a Print Line"}));

    EXPECT_EQ(d.run([&] { return reader.perform(app.pid(), {"Tools", "Deep", "Print Line"}, {2, 0, 0}); }), std::nullopt);
    EXPECT_TRUE(eventually([&] { return app.log().find("triggered Print Line") != std::string::npos; })) << app.log();
    EXPECT_EQ(d.run([&] { return reader.perform(app.pid(), {"Edit", "Copy"}, {}); }), MenuFailure::disabled);
    EXPECT_EQ(d.run([&] { return reader.perform(app.pid(), {"Edit", "Cut"}, {}); }), MenuFailure::notFound);
    EXPECT_EQ(app.log().find("triggered Copy"), std::string::npos);
}

}  // namespace
}  // namespace qm::host
