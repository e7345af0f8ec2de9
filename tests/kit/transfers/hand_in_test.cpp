// The hand-in on a manual executor: the wait for a phone and its 20 s window, confirmation before
// anything is sent, the phone choice, a phone that left while the person chose, and the texts.
#include "kit/transfers/hand_in.h"

#include "kit/runtime/manual_executor.h"
#include "kit/text/text_rules.h"
#include "kit/wire/wire_message.h"
#include "platform/settings/settings_store.h"
#include "tests/kit/transfers/transfer_test_files.h"

#include <thread>
#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace qm::transfers {
namespace {

using Kind = HandInDialog::Kind;

// A recording phone channel: it keeps the wire key of each message it is sent, in order, and
// throws file bytes away. The send callback captures this, so a Link must stay where it was built;
// a copy or a move would still record into the old one.
struct Link {
    std::shared_ptr<FileLink> link = std::make_shared<FileLink>();
    std::vector<std::string> kinds;
    Link() {
        // The link's own address serves as its key, which gives two links in one test different
        // keys.
        link->key = link.get();
        link->send = [this](const wire::WireMessage& m) { kinds.emplace_back(m.wireKey()); };
        // Nothing is ever reported as pending, so flow control cannot hold a send back in these
        // tests.
        link->sink.pendingSendBytes = [] { return std::int64_t(0); };
        link->sink.sendFileData = [](std::span<const std::uint8_t>) {};
    }
};

class HandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name back into its argument, so this must be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/qm-handin-XXXXXX";
        root = ::mkdtemp(pattern);
        settings = std::make_unique<settings::SettingsStore>(root / "defaults.json");
        OutgoingTransfers::Environment env;
        env.executor = &executor;
        env.settings = settings.get();
        env.outbox = (root / "Outbox").string();
        env.temporaryRoot = (root / "tmp").string();
        transfers = OutgoingTransfers::create(env);
        HandInHost host;
        // The host callbacks read the fixture's fields when they are called. A test can therefore
        // change phones or connected in the middle of a wait, and the next look sees the change.
        host.phones = [this] { return phones; };
        host.connectedNames = [this] { return connected; };
        host.computerName = [] { return std::string("Lab Host"); };
        handIn = std::make_unique<HandIn>(executor, transfers, host);
        // Stands in for the window: the dialog is recorded and its answer kept, so the hand-in
        // goes no further until the test calls answer().
        handIn->setPresenter([this](const HandInDialog& dialog, std::function<void(std::optional<std::size_t>)> answer) {
            shown.push_back(dialog);
            pendingAnswer = std::move(answer);
        });
        file = (root / "a.txt").string();
        test_files::write(file, test_files::pattern(10));
    }
    void TearDown() override {
        // A file's preparation runs on a thread of its own and posts to the executor when it
        // ends: it must have posted before the executor goes (what it posted is dropped unrun).
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The hand-in was given the transfers, so it goes before them. The queued work runs once
        // both are gone, and the folder is removed last.
        handIn.reset();
        transfers.reset();
        executor.runReady();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Answers the dialog shown last, by the index of a button or choice, or with nullopt for a
    // cancelled one. The callback is moved out and the field cleared before the call, because an
    // answer may bring up the next dialog, which stores a callback of its own; clearing afterwards
    // would lose it.
    void answer(std::optional<std::size_t> choice) {
        ASSERT_TRUE(pendingAnswer);
        auto done = std::move(pendingAnswer);
        pendingAnswer = nullptr;
        done(choice);
        executor.runReady();
    }
    FileReceivingPhone phone(Link& link, std::string id, std::string name) {
        return FileReceivingPhone{std::move(id), std::move(name), link.link, true};
    }

    fs::path root;
    runtime::ManualExecutor executor;
    std::unique_ptr<settings::SettingsStore> settings;
    std::shared_ptr<OutgoingTransfers> transfers;
    std::unique_ptr<HandIn> handIn;
    std::vector<FileReceivingPhone> phones;
    std::vector<std::string> connected;
    // Holds the dialogs since the start of the test and is not cleared between steps, so a size
    // that stays the same proves that nothing new was asked.
    std::vector<HandInDialog> shown;
    std::function<void(std::optional<std::size_t>)> pendingAnswer;
    std::string file;
};

TEST_F(HandInTest, NoPhoneWaitsFiveSecondsOnceInItsWindowThenSaysWhy) {
    // Asking for confirmation makes no difference here: the search for a phone comes first, and
    // without one the confirmation is not reached.
    handIn->sendFiles({file}, true);
    executor.runReady();
    executor.advance(4800ms);
    EXPECT_TRUE(shown.empty());
    executor.advance(200ms);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, Kind::noPhone);
    EXPECT_EQ(shown[0].title, "No phone is connected to this computer");
    EXPECT_EQ(shown[0].message,
              "Open Quillmere on your phone or tablet and connect to \u201C" + text::isolated("Lab Host") + "\u201D, then try again.");
    answer(0);

    // Within 20 s of the first miss a hand-in waits again; from then on it tells at once.
    connected = {"Kitchen iPad", "Work iPhone"};
    // The virtual clock now stands at 4.8 + 0.2 + 9 = 14 s, inside the 20 s window, so the next
    // hand-in waits its five seconds and reports at 19 s.
    executor.advance(9s);
    handIn->sendFiles({file}, false);
    executor.runReady();
    EXPECT_EQ(shown.size(), 1u);
    executor.advance(5s);
    ASSERT_EQ(shown.size(), 2u);
    // Devices are connected, but none takes files: the title does not say none is connected.
    EXPECT_EQ(shown[1].title, "No connected device can receive files");
    EXPECT_EQ(shown[1].message, "Update Quillmere on " + text::isolated("Kitchen iPad") + " and " + text::isolated("Work iPhone") +
                                     " to send files to them.");
    answer(0);
    connected = {"Work iPhone"};
    // The clock reaches 21 s, and the third hand-in reports without any advance. The window thus
    // counts from the first hand-in at 0 s; counted from the first dialog at 5 s it would last
    // until 25 s.
    executor.advance(2s);
    handIn->sendFiles({file}, false);
    executor.runReady();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[2].title, "\u201C" + text::isolated("Work iPhone") + "\u201D can\u2019t receive files");
    EXPECT_EQ(shown[2].message, "Update Quillmere on " + text::isolated("Work iPhone") + " to send files to it.");
    answer(0);
    EXPECT_TRUE(transfers->transfers().empty());
}

TEST_F(HandInTest, APhoneThatConnectsDuringTheWaitGetsTheFiles) {
    Link link;
    handIn->sendFiles({file, "relative/b.txt"}, false);
    executor.runReady();
    executor.advance(1s);
    phones = {phone(link, "p1", "Work iPhone")};
    // The wait looks for phones repeatedly: one that appears at 1 s is found by 1.2 s, without
    // sitting out the five seconds.
    executor.advance(200ms);
    ASSERT_EQ(transfers->transfers().size(), 1u) << "a relative path is never taken";
    EXPECT_EQ(transfers->transfers()[0].device, "p1");
    EXPECT_TRUE(shown.empty()) << "a drop needs no confirmation";
}

TEST_F(HandInTest, AURLHandInIsSentOnlyOnceConfirmed) {
    Link link;
    phones = {phone(link, "p1", "Work iPhone")};
    handIn->sendFiles({file}, true);
    executor.runReady();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, Kind::confirm);
    // Names and paths stand in the texts set apart, to be shown as given.
    EXPECT_EQ(shown[0].title, "Send \u201C" + text::isolated("a.txt") + "\u201D to " + text::isolated("Work iPhone") + "?");
    EXPECT_NE(shown[0].message.find(text::isolated(file)), std::string::npos);
    EXPECT_TRUE(transfers->transfers().empty());
    EXPECT_TRUE(link.kinds.empty());
    answer(1);  // Don't Send
    EXPECT_TRUE(transfers->transfers().empty());
    EXPECT_EQ(shown.size(), 1u) << "nothing further is asked";
    // The earlier refusal is not remembered. The same file is asked about afresh, and this time
    // choice 0 sends it.
    handIn->sendFiles({file}, true);
    executor.runReady();
    answer(0);
    ASSERT_EQ(transfers->transfers().size(), 1u);
    EXPECT_EQ(transfers->transfers()[0].device, "p1");
}

TEST_F(HandInTest, SeveralPhonesAreChosenAmongAfterTheConfirmation) {
    Link first, second;
    phones = {phone(first, "p1", "Work iPhone"), phone(second, "p2", "Kitchen iPad")};
    // The same path given twice is not merged: it counts as two items in the titles and becomes
    // two transfers.
    handIn->sendFiles({file, file}, true);
    executor.runReady();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Send 2 items to a phone?");
    answer(0);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].kind, Kind::choosePhone);
    EXPECT_EQ(shown[1].title, "Send 2 items to which device?");
    EXPECT_EQ(shown[1].message, "Each of these is connected to this computer right now.");
    EXPECT_EQ(shown[1].choices, (std::vector<std::string>{"Work iPhone", "Kitchen iPad"}));
    answer(1);
    ASSERT_EQ(transfers->transfers().size(), 2u);
    EXPECT_EQ(transfers->transfers()[0].device, "p2");
    EXPECT_EQ(transfers->transfers()[0].phone, "Kitchen iPad");
    // Preparation runs on a real thread, which the virtual clock cannot hurry, so this polls for
    // about two seconds and runs whatever was posted.
    for (int i = 0; i < 2000 && second.kinds.empty(); ++i) {
        executor.runReady();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(second.kinds, std::vector<std::string>{"fileOffer"});
    EXPECT_TRUE(first.kinds.empty());

    // Cancel sends nothing; a phone gone while the person chose leaves its transfers waiting.
    handIn->sendFiles({file}, false);
    executor.runReady();
    EXPECT_EQ(shown.back().title, "Send \u201C" + text::isolated("a.txt") + "\u201D to which device?");
    answer(std::nullopt);
    EXPECT_EQ(transfers->transfers().size(), 2u);
    handIn->sendFiles({file}, false);
    executor.runReady();
    // Choice 0 refers to the list the dialog showed, where it was p1, and not to the current list,
    // where index 0 is now p2.
    phones = {phones[1]};
    answer(0);
    ASSERT_EQ(transfers->transfers().size(), 3u);
    EXPECT_EQ(transfers->transfers()[2].state, OutgoingTransfer::State::preparing);
    EXPECT_TRUE(first.kinds.empty()) << "nothing goes to the old channel";
}

TEST(HandInTexts, ListsAndNames) {
    EXPECT_EQ(HandIn::joined({}), "");
    EXPECT_EQ(HandIn::joined({"A"}), "A");
    EXPECT_EQ(HandIn::joined({"A", "B"}), "A and B");
    EXPECT_EQ(HandIn::joined({"A", "B", "C"}), "A, B, and C");
    EXPECT_EQ(HandIn::phoneChoice({"/x/Report.pdf"}, {}).title,
              "Send \u201C" + text::isolated("Report.pdf") + "\u201D to which device?");
    EXPECT_EQ(HandIn::phoneChoice({"/a", "/b", "/c"}, {}).title, "Send 3 items to which device?");
    std::vector<std::string> many;
    for (int i = 0; i < 12; ++i) many.push_back("/f" + std::to_string(i));
    // Twelve paths are /f0 to /f11. The message lists the first eight, ending with /f7, and counts
    // the rest: 12 - 8 = 4. With nullopt no phone is named yet.
    const auto confirm = HandIn::confirmation(many, std::nullopt);
    EXPECT_NE(confirm.message.find(text::isolated("/f7") + "\nand 4 more"), std::string::npos) << confirm.message;
}

}  // namespace
}  // namespace qm::transfers
