#include "host/services/accessibility/text_focus_watcher.h"

#include <gtest/gtest.h>

#include "tests/host/services/accessibility/fake_tree.h"

namespace qm::host {
namespace {

using platform_accessibility::ElementBox;
using Kind = platform_accessibility::FocusNotice::Kind;
using test::FakeElement;
using test::FakeTree;
using E = FakeElement;
using Focus = TextFocusWatcher::Focus;

TEST(TextFocusWatcher, WhatTakesTextAndWhereItsCaretIs) {
    struct Case {
        const char* role;
        bool editableState;
        bool takesText;
    };
    for (const auto& c : {Case{"entry", false, true}, Case{"password text", false, true}, Case{"terminal", false, true},
                          Case{"text", true, true}, Case{"text", false, false}, Case{"push button", false, false}}) {
        auto element = E::make(c.role, "");
        element->flags.editable = c.editableState;
        EXPECT_EQ(TextFocusWatcher::isEditable(*element), c.takesText) << c.role << " " << c.editableState;
    }

    struct Frame {
        const char* what;
        std::optional<ElementBox> caret, element, expected;
    };
    const ElementBox field{100, 200, 300, 30};
    const Frame frames[] = {
        {"a caret inside its field", ElementBox{110, 205, 0, 20}, field, ElementBox{110, 205, 0, 20}},
        {"no caret", std::nullopt, field, std::nullopt},
        {"a caret without height", ElementBox{110, 205, 0, 0}, field, std::nullopt},
        {"a caret at the screen's corner", ElementBox{0, 0, 0, 20}, field, std::nullopt},
        {"a caret more than twice as tall as its field", ElementBox{110, 205, 0, 61}, field, std::nullopt},
        {"a caret twice as tall", ElementBox{110, 205, 0, 60}, field, ElementBox{110, 205, 0, 60}},
        {"a caret of a field without a box", ElementBox{110, 205, 0, 90}, std::nullopt, ElementBox{110, 205, 0, 90}},
    };
    for (const auto& f : frames) {
        auto element = E::make("entry", "");
        element->caret = f.caret;
        element->where = f.element;
        EXPECT_EQ(TextFocusWatcher::caretFrame(*element), f.expected) << f.what;
    }
    auto flat = E::make("entry", "");
    flat->where = ElementBox{5, 5, 0, 30};
    EXPECT_EQ(TextFocusWatcher::elementFrame(*flat), std::nullopt);
}

// A desktop with one application whose active window holds a field and a button.
struct FocusDesktop {
    FakeTree tree;
    std::shared_ptr<FakeElement*> focus = std::make_shared<FakeElement*>(nullptr);
    std::shared_ptr<FakeElement> field = E::make("text", "Name");
    std::shared_ptr<FakeElement> button = E::make("push button", "OK");
    std::shared_ptr<FakeElement> window = E::make("frame", "Typing", {E::make("filler", "", {field, button})});
    std::vector<std::function<void()>> later;
    std::vector<Focus> heard;
    TextFocusWatcher watcher{&tree, [this](std::chrono::milliseconds delay, std::function<void()> job) {
                                 EXPECT_EQ(delay, TextFocusWatcher::refreshDelay);
                                 later.push_back(std::move(job));
                             }};

    FocusDesktop() {
        field->flags.editable = true;
        field->where = ElementBox{100, 200, 300, 30};
        field->caret = ElementBox{110, 205, 0, 20};
        for (auto& e : {field, button}) e->focus = focus;
        window->flags.active = true;
        tree.apps.push_back({20, "zenity", E::make("application", "zenity", {window})});
        watcher.onChange = [this](const Focus& f) { heard.push_back(f); };
    }
    // Runs the refreshes that are due.
    void runLater() {
        auto due = std::move(later);
        later.clear();
        for (auto& job : due) job();
    }
};

TEST(TextFocusWatcher, FollowsTheFocusedFieldThroughNotices) {
    FocusDesktop d;
    *d.focus = d.field.get();
    d.watcher.start();
    const Focus typing{true, ElementBox{110, 205, 0, 20}};
    ASSERT_EQ(d.heard, std::vector<Focus>{typing});
    EXPECT_EQ(d.watcher.current(), typing);

    // The caret moves: a burst of notices is looked at once, after the delay.
    d.field->caret = ElementBox{180, 205, 0, 20};
    d.tree.tell(Kind::caretMoved, d.field);
    d.tree.tell(Kind::caretMoved, d.field);
    d.tree.tell(Kind::windowChanged, nullptr);
    EXPECT_EQ(d.heard.size(), 1u);
    ASSERT_EQ(d.later.size(), 1u);
    d.runLater();
    const Focus moved{true, ElementBox{180, 205, 0, 20}};
    EXPECT_EQ(d.heard, (std::vector<Focus>{typing, moved}));

    // Nothing changed: nothing told.
    d.tree.tell(Kind::caretMoved, d.field);
    d.runLater();
    EXPECT_EQ(d.heard.size(), 2u);

    // A caret that can't be read: the field's own box.
    d.field->caret.reset();
    d.tree.tell(Kind::caretMoved, d.field);
    d.runLater();
    EXPECT_EQ(d.heard.back(), (Focus{true, ElementBox{100, 200, 300, 30}}));

    // The button takes the focus: no field.
    *d.focus = d.button.get();
    d.tree.tell(Kind::unfocused, d.field);
    d.tree.tell(Kind::focused, d.button);
    d.runLater();
    EXPECT_EQ(d.heard.back(), Focus{});

    // The field again, then its window goes to the back (it loses the focus, nothing else does).
    *d.focus = d.field.get();
    d.tree.tell(Kind::focused, d.field);
    d.runLater();
    EXPECT_TRUE(d.heard.back().editable);
    *d.focus = nullptr;
    d.tree.tell(Kind::windowChanged, nullptr);
    d.runLater();
    EXPECT_EQ(d.heard.back(), Focus{});

    // A terminal takes the focus: told as one (its shortcuts differ), a plain field not.
    EXPECT_FALSE(d.heard[0].terminal);
    d.field->roleName = "terminal";
    *d.focus = d.field.get();
    d.tree.tell(Kind::focused, d.field);
    d.runLater();
    EXPECT_TRUE(d.heard.back().editable);
    EXPECT_TRUE(d.heard.back().terminal);
}

TEST(TextFocusWatcher, StoppingForgetsTheFocusSilentlyAndDropsWhatWasQueued) {
    FocusDesktop d;
    *d.focus = d.field.get();
    d.watcher.start();
    ASSERT_EQ(d.heard.size(), 1u);
    d.watcher.start();  // running already: nothing
    EXPECT_EQ(d.heard.size(), 1u);
    d.tree.tell(Kind::caretMoved, d.field);
    d.watcher.stop();
    EXPECT_EQ(d.watcher.current(), Focus{});
    EXPECT_FALSE(d.tree.heard) << "the notices are no longer followed";
    d.field->caret = ElementBox{300, 205, 0, 20};
    d.runLater();
    EXPECT_EQ(d.heard.size(), 1u);

    // Started again: the focus is told afresh, and a new refresh can be queued.
    d.watcher.start();
    EXPECT_EQ(d.heard.back(), (Focus{true, ElementBox{300, 205, 0, 20}}));
    d.tree.tell(Kind::caretMoved, d.field);
    EXPECT_EQ(d.later.size(), 1u);
}

// The bus's library handles notices while it waits for an answer: a focus that moves while the
// field is read replaces the watcher's element in the middle of its reads. The element read
// stays held until the reads end, and the new focus is looked at by the refresh that follows.
TEST(TextFocusWatcher, AFocusThatMovesWhileTheFieldIsReadLeavesItWhole) {
    FocusDesktop d;
    *d.focus = d.field.get();
    d.watcher.start();
    ASSERT_EQ(d.heard.size(), 1u);
    // The field as a notice hands it: an element of its own, let go by the watcher alone.
    auto released = std::make_shared<bool>(false);
    d.tree.tell(Kind::focused, std::shared_ptr<FakeElement>(d.field.get(), [released](FakeElement*) { *released = true; }));
    int readsAfterRelease = 0;
    d.field->onRead = [&](std::string_view what) {
        if (*released) ++readsAfterRelease;
        else if (what == "role") {
            *d.focus = d.button.get();
            d.tree.tell(Kind::focused, d.button);
        }
    };
    d.runLater();
    d.field->onRead = nullptr;
    EXPECT_TRUE(*released);
    EXPECT_EQ(readsAfterRelease, 0) << "the field was read after the watcher let it go";
    d.runLater();
    EXPECT_EQ(d.heard.back(), Focus{}) << "the button holds the focus now";
}

TEST(TextFocusWatcher, WithoutScreenPositionsAFieldHasNoFrame) {
    FocusDesktop d;
    TextFocusWatcher blind(&d.tree, {}, false);
    std::vector<Focus> heard;
    blind.onChange = [&](const Focus& f) { heard.push_back(f); };
    *d.focus = d.field.get();
    blind.start();
    EXPECT_EQ(heard, (std::vector<Focus>{Focus{true, std::nullopt}}));
}

TEST(TextFocusWatcher, WithoutATreeThereIsNoFocus) {
    std::vector<Focus> heard;
    TextFocusWatcher watcher(nullptr, {});
    watcher.onChange = [&](const Focus& f) { heard.push_back(f); };
    watcher.start();
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(watcher.current(), Focus{});
}

}  // namespace
}  // namespace qm::host
