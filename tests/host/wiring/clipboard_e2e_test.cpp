// The clipboard shared with a phone through the host driver on an Xvfb screen of its own: text
// copied here reaches the phone once, the phone's text lands on the clipboard without coming
// back, concealed content and texts over 1,000,000 UTF-8 bytes stay here, the setting turns both
// directions off, and a new session after the last one ended works again.
#include "tests/host/server/sessions/host_e2e_fixture.h"

#include <signal.h>

#include <fstream>
#include "tests/support/checkout_dirs.h"

namespace qm::test {
namespace {

const std::string ownerPath = qm::test::buildPath("tests/tools/clipboard_owner/clipboard_owner");

class ClipboardEndToEnd : public HostEndToEnd {
protected:
    bool start() {
        display = openScreen("1280x720x24", {"Xvfb", "xclip"}, skipReason);
        if (!display) return false;
        driver = startDriver();
        phone = std::make_unique<Phone>(net->lan);
        id = pair(*driver, *phone, makeSeed(seeds, "pocket", 7), "Pocket", "screen,clipboard");
        // The watcher polls from the session's start on.
        return !id.empty() && phone->await("received", "welcome").has_value();
    }

    void copyHere(const std::string& text) {
        const auto file = display->dir.file("copied.txt");
        std::ofstream(file, std::ios::binary) << text;
        ASSERT_EQ(display->run("xclip -selection clipboard -i " + file).exit_status, 0);
    }
    std::string clipboardHere() { return display->run("xclip -o -selection clipboard").output; }
    // Waits until the clipboard here holds `text`.
    bool clipboardBecomes(const std::string& text) {
        for (int i = 0; i < 40; ++i) {
            if (clipboardHere() == text) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    void sendClipboard(const std::string& text) {
        phone->command({{"op", "send"}, {"message", {{"clipboard", {{"_0", text}}}}}});
    }
    std::optional<std::string> nextClipboard(std::chrono::milliseconds limit) {
        auto report = phone->await("received", "clipboard", limit);
        if (!report) return std::nullopt;
        return (*report)["message"]["clipboard"]["_0"].get<std::string>();
    }

    std::string skipReason;
    std::unique_ptr<HostDisplay> display;
    std::unique_ptr<LineProcess> driver;
    std::unique_ptr<Phone> phone;
    std::string id;
};

TEST_F(ClipboardEndToEnd, TextCrossesBothWaysOnceAndNeverEchoes) {
    if (!start()) GTEST_SKIP() << skipReason;

    copyHere("hello");
    EXPECT_EQ(nextClipboard(1500ms), std::optional<std::string>("hello")) << phone->transcript();
    EXPECT_EQ(nextClipboard(1s), std::nullopt);

    sendClipboard("from-phone");
    EXPECT_TRUE(clipboardBecomes("from-phone")) << clipboardHere();
    EXPECT_EQ(nextClipboard(2s), std::nullopt);  // not sent back

    // Text offered together with a password manager's marker stays here.
    ChildProcess owner({"env", "DISPLAY=" + display->name, ownerPath, "secret-text", "x-kde-passwordManagerHint"},
                       display->dir.file("owner.log"));
    for (int i = 0; i < 40 && owner.log().find("owned") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_NE(owner.log().find("owned"), std::string::npos) << owner.log();
    EXPECT_TRUE(clipboardBecomes("secret-text"));
    EXPECT_EQ(nextClipboard(1500ms), std::nullopt);
    owner.stop();

    // 1,000,001 UTF-8 bytes cross in neither direction; 1,000,000 do.
    const std::string over(1'000'001, 'o'), limit(1'000'000, 'l');
    copyHere(over);
    EXPECT_EQ(nextClipboard(2s), std::nullopt);
    copyHere(limit);
    auto arrived = nextClipboard(5s);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->size(), limit.size());
    const std::string fromPhoneOver(1'000'001, 'p'), fromPhoneLimit(1'000'000, 'q');
    sendClipboard(fromPhoneOver);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(clipboardHere().size(), limit.size());
    sendClipboard(fromPhoneLimit);
    EXPECT_TRUE(clipboardBecomes(fromPhoneLimit));
}

// The phone's text is on the clipboard by the time the host has read the phone's message: a GTK
// window's first paste after it gets the text (no second try).
TEST_F(ClipboardEndToEnd, AGtkWindowsFirstPasteGetsThePhonesText) {
    if (!find_program("python3")) GTEST_SKIP() << "needs python3, which is not installed";
    if (!start()) GTEST_SKIP() << skipReason;
    const auto copied = display->dir.file("gtk-copied.txt");
    std::ofstream(copied) << "copied in GTK";
    ChildProcess window({"env", "GDK_BACKEND=x11", "DISPLAY=" + display->name, "HOME=" + display->dir.path(),
                         "/usr/bin/python3", sourcePath("tests/support/wayland/clipboard_window.py"), copied},
                        display->dir.file("gtk-window.log"));
    ASSERT_TRUE(within(20s, [&] { return window.log().find("MAPPED") != std::string::npos; })) << window.log();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string text = "from the phone, round " + std::to_string(round);
        sendClipboard(text);
        ASSERT_TRUE(phone->roundTrip(10 + round)) << phone->transcript();
        const auto pastes = [&] {
            const auto log = window.log();
            std::size_t count = 0;
            for (auto at = log.find("PASTE"); at != std::string::npos; at = log.find("PASTE", at + 1)) ++count;
            return count;
        };
        const auto before = pastes();
        ::kill(window.pid(), SIGUSR2);
        ASSERT_TRUE(within(5s, [&] { return pastes() > before; })) << window.log();
        const auto log = window.log();
        EXPECT_NE(log.find("PASTE '" + text + "'", log.rfind("PASTE", log.size()) - 1), std::string::npos) << log;
        // The window copies its own text in between, as a person would.
        ::kill(window.pid(), SIGUSR1);
        EXPECT_EQ(nextClipboard(3s), std::optional<std::string>("copied in GTK")) << window.log();
    }
}

TEST_F(ClipboardEndToEnd, ANewSessionAfterTheLastOneEndedSharesAgain) {
    if (!start()) GTEST_SKIP() << skipReason;
    copyHere("first");
    ASSERT_EQ(nextClipboard(1500ms), std::optional<std::string>("first")) << phone->transcript();

    phone->command({{"op", "close"}});
    std::this_thread::sleep_for(1s);  // the host sees the session end
    phone = std::make_unique<Phone>(net->lan);
    ASSERT_TRUE(phone->connect(hostAddress, "Pocket", seeds.file("pocket.seed"))) << phone->transcript();
    ASSERT_TRUE(phone->await("received", "welcome")) << phone->transcript();
    copyHere("second");
    EXPECT_EQ(nextClipboard(1500ms), std::optional<std::string>("second")) << phone->transcript();
    sendClipboard("from-phone-again");
    EXPECT_TRUE(clipboardBecomes("from-phone-again"));
}

TEST_F(ClipboardEndToEnd, SwitchedOffNeitherDirectionWorks) {
    if (!start()) GTEST_SKIP() << skipReason;
    // The setting is read when the host starts: set it, then start the host again.
    driver->writeLine("set shareClipboard false");
    driver->writeLine("quit");
    driver->finish();
    phone = std::make_unique<Phone>(net->lan);
    driver = startDriver();
    ASSERT_TRUE(phone->connect(hostAddress, "Pocket", seeds.file("pocket.seed"))) << phone->transcript();
    ASSERT_TRUE(phone->await("received", "welcome")) << phone->transcript();
    copyHere("stays-here");
    EXPECT_EQ(nextClipboard(1500ms), std::nullopt);
    sendClipboard("stays-there");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(clipboardHere(), "stays-here");
}

}  // namespace
}  // namespace qm::test
