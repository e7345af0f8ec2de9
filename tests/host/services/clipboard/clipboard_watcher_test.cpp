#include <gtest/gtest.h>

#include "host/services/clipboard/clipboard_watcher.h"

namespace qm::host::clipboard {
namespace {

struct FakePasteboard final : Pasteboard {
    std::int64_t count = 7;
    std::vector<std::string> offered{"text/plain"};
    std::optional<std::string> content;
    int writes = 0;

    mutable int unanswered = 0;  // reads its owner does not answer in time, from now on
    mutable int reads = 0;

    std::int64_t changeCount() const override { return count; }
    std::vector<std::string> types() const override { return offered; }
    std::optional<std::string> text() const override {
        ++reads;
        if (unanswered > 0) {
            --unanswered;
            return std::nullopt;
        }
        return content;
    }
    void write(const std::string& text) override {
        content = text;
        offered = {"text/plain"};
        ++count;
        ++writes;
    }
    void copy(const std::string& text, std::vector<std::string> types = {"text/plain"}) {
        content = text;
        offered = std::move(types);
        ++count;
    }
};

struct FakeTicker final : Ticker {
    int* starts;
    bool* running;
    FakeTicker(int* s, bool* r) : starts(s), running(r) {}
    void start(double seconds, std::function<void()>) override {
        EXPECT_DOUBLE_EQ(seconds, 0.5);
        ++*starts;
        *running = true;
    }
    void stop() override { *running = false; }
};

struct Watched {
    FakePasteboard board;
    int starts = 0;
    bool running = false;
    std::vector<std::string> sent;
    std::unique_ptr<ClipboardWatcher> watcher;

    explicit Watched(bool enabled = true) {
        watcher = std::make_unique<ClipboardWatcher>(board, std::make_unique<FakeTicker>(&starts, &running), enabled);
        watcher->onLocalCopy = [this](const std::string& text) { sent.push_back(text); };
    }
};

TEST(ClipboardWatcher, ReportsEachNewLocalTextOnce) {
    Watched w;
    w.board.content = "before";  // what was there when the watcher was made is not news
    w.watcher->tick();
    EXPECT_TRUE(w.sent.empty());
    w.board.copy("hello");
    w.watcher->tick();
    w.watcher->tick();
    w.board.copy("hello");  // the same text copied again
    w.watcher->tick();
    w.board.copy("world");
    w.watcher->tick();
    EXPECT_EQ(w.sent, (std::vector<std::string>{"hello", "world"}));
}

TEST(ClipboardWatcher, ConcealedContentIsNeverSentButItsChangeIsConsumed) {
    for (const char* marker : {"org.nspasteboard.ConcealedType", "x-kde-passwordManagerHint"}) {
        Watched w;
        w.board.copy("secret", {"text/plain", marker});
        w.watcher->tick();
        EXPECT_TRUE(w.sent.empty()) << marker;
        w.board.offered = {"text/plain"};  // the marker gone without a change: still not news
        w.watcher->tick();
        EXPECT_TRUE(w.sent.empty()) << marker;
    }
}

// An application that holds the clipboard may be slow to hand its text over on a busy machine:
// the change is not taken as holding no text, and its text is sent once it is read. An owner
// that never answers is given up on after a few polls; content without text is read once.
TEST(ClipboardWatcher, TextItsOwnerIsSlowToHandOverIsAskedForAgain) {
    Watched w;
    w.board.copy("slow");
    w.board.unanswered = 2;
    w.watcher->tick();
    w.watcher->tick();
    EXPECT_TRUE(w.sent.empty());
    w.watcher->tick();
    EXPECT_EQ(w.sent, (std::vector<std::string>{"slow"}));

    w.board.copy("never");
    w.board.unanswered = 1000;
    w.board.reads = 0;
    for (int i = 0; i < 3 * ClipboardWatcher::unreadTriesMost; ++i) w.watcher->tick();
    EXPECT_EQ(w.board.reads, ClipboardWatcher::unreadTriesMost);
    w.board.unanswered = 0;
    w.board.copy("next");
    w.watcher->tick();
    EXPECT_EQ(w.sent, (std::vector<std::string>{"slow", "next"}));

    w.board.copy("", {"image/png"});
    w.board.content.reset();
    w.board.reads = 0;
    for (int i = 0; i < 3; ++i) w.watcher->tick();
    EXPECT_EQ(w.board.reads, 1);
    EXPECT_EQ(w.sent.size(), 2u);
}

TEST(ClipboardWatcher, TextFromTheDeviceIsWrittenAndNotEchoed) {
    Watched w;
    w.watcher->applyRemote("from-phone");
    EXPECT_EQ(w.board.content, std::optional<std::string>("from-phone"));
    w.watcher->tick();
    EXPECT_TRUE(w.sent.empty());
    // Even when the clipboard's own change notice comes late, the text is not sent back.
    w.board.count += 1;
    w.watcher->tick();
    EXPECT_TRUE(w.sent.empty());
    w.watcher->applyRemote("from-phone");  // the same text again: the clipboard is left alone
    w.watcher->applyRemote("");
    w.watcher->applyRemote(std::string(1'000'001, 'a'));
    EXPECT_EQ(w.board.writes, 1);
}

TEST(ClipboardWatcher, SwitchedOffNeitherDirectionWorks) {
    Watched w(false);
    w.board.copy("local");
    w.watcher->tick();
    w.watcher->applyRemote("remote");
    EXPECT_TRUE(w.sent.empty());
    EXPECT_EQ(w.board.content, std::optional<std::string>("local"));
}

TEST(ClipboardWatcher, StartsOnceAndStartsAgainAfterStop) {
    Watched w;
    w.watcher->start();
    w.watcher->start();
    EXPECT_EQ(w.starts, 1);
    w.watcher->stop();
    EXPECT_FALSE(w.running);
    w.watcher->start();
    EXPECT_EQ(w.starts, 2);
    EXPECT_TRUE(w.running);
}

}  // namespace
}  // namespace qm::host::clipboard
