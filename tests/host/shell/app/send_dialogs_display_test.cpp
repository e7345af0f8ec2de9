// The hand-in's dialogs as a person meets them: Quillmere Host on an Xvfb screen with openbox and
// an accessibility bus of the test's own, in a network namespace of its own; the dialogs are read
// and answered through the accessibility tree, and a scripted phone tells what reached it.
#include "host/services/accessibility/accessibility_thread.h"
#include "host/services/accessibility/prompt_watcher.h"
#include "host/wording/linux_words.h"
#include "platform/settings/settings_store.h"
#include "tests/host/server/sessions/line_process.h"
#include "tests/host/server/sessions/window_layout.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <signal.h>
#include <sstream>
#include <thread>
#include "tests/support/checkout_dirs.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string hostProgram = qm::test::buildPath("host/shell/app/quillmere-host");
const std::string phoneProgram = qm::test::buildPath("tests/tools/phone/phone");

class SendDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        if (!running_as_root()) GTEST_SKIP() << "the screen and bus are started as root";
        for (const char* program : {"Xvfb", "openbox", "dbus-daemon", "xdotool"}) {
            if (!find_program(program)) GTEST_SKIP() << program << " is not installed";
        }
        if (!fs::exists("/usr/libexec/at-spi-bus-launcher")) GTEST_SKIP() << "at-spi2-core is not installed";
        const auto number = startXServer({"Xvfb", "-screen", "0", "1024x700x24", "-nolisten", "tcp", "-noreset"},
                                         dir.file("xvfb.log"), xvfb);
        if (!number) GTEST_SKIP() << "Xvfb did not start";
        display = ":" + std::to_string(*number);
        wm = ChildProcess({"env", "DISPLAY=" + display, "openbox"}, dir.file("openbox.log"));
        home = dir.path() + "/home";
        for (const char* sub : {".config", ".local/share", ".local/state", "runtime"})
            fs::create_directories(fs::path(home) / sub);
        ::chmod((home + "/runtime").c_str(), 0700);
        address = "unix:path=" + dir.file("bus");
        bus = ChildProcess({"env", "DISPLAY=" + display, "XDG_RUNTIME_DIR=" + home + "/runtime", "dbus-daemon", "--session",
                            "--nofork", "--address=" + address},
                           dir.file("bus.log"));
        for (int i = 0; i < 100 && !fs::exists(dir.file("bus")); ++i) std::this_thread::sleep_for(20ms);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        std::string problem;
        thread = std::make_unique<host::AccessibilityThread>(
            [&] { tree = platform_accessibility::openAtspiTree(&problem); }, [&] { tree.reset(); });
        std::promise<void> opened;
        thread->post([&opened] { opened.set_value(); });
        opened.get_future().wait();
        if (!tree) GTEST_SKIP() << "no accessibility tree: " << problem;
        watcher = std::make_unique<host::PromptWatcher>(tree.get(), ::getpid());
    }
    void TearDown() override {
        if (host) {
            ::kill(host->pid(), SIGTERM);
            host->finish(10s);
        }
        if (HasFailure() && !display.empty()) shell("DISPLAY=" + display + " import -window root " + dir.file("failed.png"));
        watcher.reset();
        thread.reset();
    }

    template <class F>
    auto onTree(F work) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        thread->post([&task] { task(); });
        return result.get();
    }
    std::vector<std::string> environment() const {
        return {"env",
                "HOME=" + home,
                "XDG_CONFIG_HOME=" + home + "/.config",
                "XDG_DATA_HOME=" + home + "/.local/share",
                "XDG_STATE_HOME=" + home + "/.local/state",
                "XDG_RUNTIME_DIR=" + home + "/runtime",
                "DISPLAY=" + display,
                "DBUS_SESSION_BUS_ADDRESS=" + address,
                "QT_QPA_PLATFORM=xcb",
                "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                "QUILLMERE_TEST_LAYOUT=1", "QUILLMERE_NOTE_BOARD=off"};
    }
    std::unique_ptr<LineProcess> launch(std::vector<std::string> args = {}) const {
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        const auto file = settings::SettingsStore::defaultsFile();
        ::unsetenv("XDG_CONFIG_HOME");
        {
            settings::SettingsStore store(*file, settings::SettingsStore::Sharing::lockedFile);
            store.set("stunServers", settings::Value::Array{});
            store.set("setupComplete", true);
        }
        auto argv = environment();
        argv.push_back(hostProgram);
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<LineProcess>(where.wrap(argv));
    }
    // The one prompt on screen once it has come, within `limit`.
    std::optional<wire::MacPrompt> prompt(std::chrono::milliseconds limit = 15s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            auto found = onTree([&] {
                watcher->forget();
                watcher->scan();
                return watcher->last();
            });
            if (!found.empty()) return found.front();
            std::this_thread::sleep_for(200ms);
        }
        return std::nullopt;
    }
    bool noPromptFor(std::chrono::milliseconds time) { return !prompt(time); }
    bool answer(const wire::MacPrompt& shown, const std::string& button) {
        return onTree([&] { return watcher->answer(shown.id, button, {}); });
    }
    // Clicks the popover's button with that text in its newest layout, waiting for one that has
    // it. The popover moves its rows as what it lists changes: layouts still queued are read first,
    // since a click where a row was before would land on another.
    bool clickInPopover(const std::string& label) {
        for (int report = 0; report < 8; ++report) {
            for (int queued = 0; queued < 20 && nextPopoverLayout(*host, 500ms); ++queued) {
            }
            const auto layout = latestPopoverLayout(*host);
            const auto* button = layout ? WindowLayout::find(layout->buttons, label) : nullptr;
            if (!button || button->state != "enabled") {
                if (!nextPopoverLayout(*host, 5s)) return false;
                continue;
            }
            shell("DISPLAY=" + display + " xdotool mousemove " + std::to_string(button->x) + " " +
                  std::to_string(button->y) + " sleep 0.2 mousedown 1 sleep 0.1 mouseup 1");
            return true;
        }
        return false;
    }
    // Waits for a popover layout that holds a label with that text.
    bool popoverShows(const std::string& label) {
        for (int report = 0; report < 10; ++report) {
            const auto layout = nextPopoverLayout(*host, 5s);
            if (!layout) return false;
            if (layout->hasLabel(label)) return true;
        }
        return false;
    }
    std::string sendUrl(const std::vector<std::string>& paths) const {
        std::string url = "quillmere-host://send?";
        for (std::size_t i = 0; i < paths.size(); ++i) url += (i ? "&file=" : "file=") + paths[i];
        return url;
    }
    void handIn(const std::vector<std::string>& paths) {
        auto second = launch({sendUrl(paths)});
        EXPECT_EQ(second->finish(10s), 0) << second->transcriptText();
    }

    TempDir dir;
    ChildProcess xvfb, wm, bus;
    std::string display, home, address;
    NetNamespace where{"send"};
    std::unique_ptr<platform_accessibility::Tree> tree;
    std::unique_ptr<host::AccessibilityThread> thread;
    std::unique_ptr<host::PromptWatcher> watcher;
    std::unique_ptr<LineProcess> host;
};

TEST_F(SendDialogs, TheFileManagersHandInIsConfirmedThroughItsDialogsAndRefusalsAskNothing) {
    host = launch();
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();
    const auto file = dir.file("a b.txt");
    std::ofstream(file) << "hello from the computer\n";

    // No phone: after its waits the hand-in says why, in an alert.
    handIn({file});
    auto notice = prompt(20s);
    ASSERT_TRUE(notice) << host->transcriptText();
    EXPECT_NE(notice->message.find("No phone is connected to this computer"), std::string::npos) << notice->message;
    EXPECT_NE(notice->message.find("Open Quillmere on your phone or tablet and connect to"), std::string::npos)
        << notice->message;
    EXPECT_TRUE(answer(*notice, "OK"));

    // A phone that takes files, paired through the popover.
    auto phone = std::make_unique<LineProcess>(where.wrap({phoneProgram}));
    phone->writeLine(R"({"op":"connect","host":"127.0.0.1","port":47020,"name":"Pocket"})");
    ASSERT_TRUE(phone->waitForText("notPaired", 10s)) << phone->transcriptText();
    ASSERT_TRUE(clickInPopover("Codes Match, Allow")) << host->transcriptText();
    phone->writeLine(R"({"op":"send","message":{"pairingConfirmed":{}}})");
    ASSERT_TRUE(host->waitForText("paired with Pocket", 10s)) << host->transcriptText();
    ASSERT_TRUE(phone->waitForText("\"welcome\"", 10s)) << phone->transcriptText();
    phone->writeLine(R"({"op":"send","message":{"phoneFeatures":{"_0":["files.receive","files.resume"]}}})");
    phone->writeLine(R"({"op":"send","message":{"ping":{"_0":1}}})");
    ASSERT_TRUE(phone->waitForText("\"pong\"", 10s)) << phone->transcriptText();

    // Folders, FIFOs, relative paths and %00 are refused without a question.
    fs::create_directories(dir.file("Folder"));
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    handIn({dir.file("Folder")});
    handIn({dir.file("pipe")});
    handIn({"relative.txt"});
    handIn({dir.file("a%00b.txt")});
    EXPECT_TRUE(host->waitForText("is not a regular file; it is not sent", 10s)) << host->transcriptText();
    EXPECT_TRUE(noPromptFor(3s));

    // A file: the person is asked, naming the file and the phone; declined, nothing is sent.
    handIn({file});
    auto asked = prompt();
    ASSERT_TRUE(asked) << host->transcriptText();
    // The file's and the phone's names read as given.
    const auto read = host::wording::withoutNameMarks(asked->message);
    EXPECT_NE(read.find("Send \u201Ca b.txt\u201D to Pocket?"), std::string::npos) << read;
    EXPECT_NE(read.find(file), std::string::npos) << read;
    EXPECT_EQ(asked->buttons, (std::vector<std::string>{"Send", "Don't Send"}));
    EXPECT_EQ(asked->defaultButton, std::optional<std::string>("Don't Send"));
    EXPECT_TRUE(answer(*asked, "Don't Send"));
    phone->writeLine(R"({"op":"send","message":{"ping":{"_0":2}}})");
    ASSERT_TRUE(phone->waitForText("\"_0\":2", 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(phone->transcriptText().find("fileOffer"), std::string::npos) << phone->transcriptText();

    // Asked again and agreed: the phone is offered the file.
    handIn({file});
    asked = prompt();
    ASSERT_TRUE(asked) << host->transcriptText();
    EXPECT_TRUE(answer(*asked, "Send"));
    const auto offer = phone->waitForText("fileOffer", 10s);
    ASSERT_TRUE(offer) << phone->transcriptText();
    EXPECT_NE(offer->find("\"name\":\"a b.txt\""), std::string::npos) << *offer;
    // The popover lists the transfer while it waits for the phone.
    EXPECT_TRUE(popoverShows("To Pocket \u00B7 0 bytes of 24 bytes")) << host->transcriptText();
    shell("DISPLAY=" + display + " import -window root " + dir.file("sending.png"));
    // The phone turns it down, so its queue is free for what follows.
    const auto idAt = offer->find("\"id\":\"");
    ASSERT_NE(idAt, std::string::npos) << *offer;
    const auto offered = offer->substr(idAt + 6, offer->find('"', idAt + 6) - idAt - 6);
    phone->writeLine(R"({"op":"send","message":{"fileCancel":{"id":")" + offered + R"("}}})");
    // The popover lists the transfer as cancelled (its rows move up) before anything is clicked.
    EXPECT_TRUE(popoverShows("Cancelled")) << host->transcriptText();

    // A second phone: after the confirmation the person picks the phone.
    std::unique_ptr<LineProcess> tablet;
    for (int attempt = 0; attempt < 3 && !tablet; ++attempt) {
        ASSERT_TRUE(clickInPopover("Pair New Device\u2026    Nearby")) << host->transcriptText();
        auto candidate = std::make_unique<LineProcess>(where.wrap({phoneProgram}));
        candidate->writeLine(R"({"op":"connect","host":"127.0.0.1","port":47020,"name":"Tablet"})");
        if (candidate->waitForText("notPaired", 5s) && !candidate->waitForText("\"ended\"", 1s)) tablet = std::move(candidate);
    }
    ASSERT_TRUE(tablet) << host->transcriptText();
    ASSERT_TRUE(clickInPopover("Codes Match, Allow")) << host->transcriptText();
    tablet->writeLine(R"({"op":"send","message":{"pairingConfirmed":{}}})");
    ASSERT_TRUE(host->waitForText("paired with Tablet", 10s)) << host->transcriptText();
    // Its session is open (files can go to it) once it is welcomed, after the screen's capture
    // has started; answering pings comes before that.
    ASSERT_TRUE(tablet->waitForText("\"welcome\"", 10s)) << tablet->transcriptText();
    tablet->writeLine(R"({"op":"send","message":{"phoneFeatures":{"_0":["files.receive"]}}})");
    tablet->writeLine(R"({"op":"send","message":{"ping":{"_0":3}}})");
    ASSERT_TRUE(tablet->waitForText("\"pong\"", 10s)) << tablet->transcriptText();
    const auto other = dir.file("c.txt");
    std::ofstream(other) << "c";
    handIn({file, other});
    asked = prompt();
    ASSERT_TRUE(asked) << host->transcriptText();
    EXPECT_NE(asked->message.find("Send 2 items to a phone?"), std::string::npos) << asked->message;
    EXPECT_TRUE(answer(*asked, "Send"));
    // The choice follows in the place of the confirmation.
    std::optional<wire::MacPrompt> choice;
    for (int i = 0; i < 25 && (!choice || choice->message == asked->message); ++i) {
        std::this_thread::sleep_for(200ms);
        choice = prompt();
    }
    ASSERT_TRUE(choice) << host->transcriptText();
    EXPECT_NE(choice->message.find("Send 2 items to which device?"), std::string::npos) << choice->message;
    EXPECT_EQ(choice->buttons, (std::vector<std::string>{"Send", "Cancel"}));
    // Nothing has gone to either phone while the person chooses.
    const auto text = phone->transcriptText();
    EXPECT_EQ(text.find("\"kind\":\"fileOffer\""), text.rfind("\"kind\":\"fileOffer\"")) << text;
    EXPECT_EQ(tablet->transcriptText().find("fileStart"), std::string::npos) << tablet->transcriptText();
}

}  // namespace
}  // namespace qm::test
