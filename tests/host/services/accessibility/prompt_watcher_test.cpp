#include "host/services/accessibility/prompt_watcher.h"

#include <gtest/gtest.h>

#include "tests/host/services/accessibility/fake_tree.h"

namespace qm::host {
namespace {

using test::FakeElement;
using test::FakeTree;
using E = FakeElement;

std::shared_ptr<FakeElement> button(std::string name, int x, int y) {
    auto b = E::make("push button", std::move(name));
    b->where = platform_accessibility::ElementBox{x, y, 80, 30};
    return b;
}

struct Desktop {
    FakeTree tree;
    std::shared_ptr<FakeElement*> focus = std::make_shared<FakeElement*>(nullptr);
    std::shared_ptr<FakeElement> dialog, password, user, ok, cancel;
    std::vector<std::string> typed;
    PromptWatcher watcher{&tree, 1, [this](const std::string& text) {
                              typed.push_back(text);
                              return true;
                          }};

    Desktop() {
        password = E::make("password text", "");
        password->about = "Password";
        password->flags.editable = true;
        user = E::make("text", "User");
        user->flags.editable = true;
        for (auto& f : {password, user}) f->focus = focus;
        ok = button("OK", 200, 100);
        ok->flags.isDefault = true;
        cancel = button("Cancel", 10, 100);
        auto filler = E::make("filler", "", {E::make("label", "  Type your password\n"), E::make("label", ""), user, password,
                                             ok, cancel, E::make("push button", "")});
        dialog = E::make("dialog", "Auth", {filler});
        // Not prompts: an ordinary window with buttons, a dialog without buttons, the host's own.
        auto editor = E::make("frame", "Editor", {button("Save", 0, 0)});
        tree.apps.push_back({20, "zenity", E::make("application", "zenity", {editor, dialog})});
        tree.apps.push_back({21, "quiet", E::make("application", "quiet", {E::make("dialog", "Busy", {E::make("label", "wait")})})});
        tree.apps.push_back({1, "host", E::make("application", "host", {E::make("dialog", "Mine", {button("OK", 0, 0)})})});
    }
};

TEST(PromptWatcher, DescribesDialogsWithButtons) {
    Desktop d;
    ASSERT_TRUE(d.watcher.scan());
    ASSERT_EQ(d.watcher.last().size(), 1u);
    const auto& p = d.watcher.last().front();
    EXPECT_EQ(p.id.rfind("20-", 0), 0u) << p.id;
    EXPECT_EQ(p.app, "zenity");
    EXPECT_EQ(p.title, "Auth");
    EXPECT_EQ(p.message, "Type your password");
    EXPECT_EQ(p.buttons, (std::vector<std::string>{"Cancel", "OK"}));
    EXPECT_EQ(p.defaultButton, "OK");
    EXPECT_EQ(p.fields, (std::vector<wire::MacPrompt::Field>{{"User", false}, {"Password", true}}));
    EXPECT_FALSE(d.watcher.scan());

    // Application names: a script's dialog, a nameless process's, a modal frame.
    auto script = E::make("frame", "Question", {button("Yes", 0, 0)});
    script->flags.modal = true;
    d.tree.apps.push_back({30, "osascript", E::make("application", "osascript", {script})});
    d.tree.apps.push_back({31, "", E::make("application", "", {E::make("alert", "Oops", {button("Close", 0, 0)})})});
    ASSERT_TRUE(d.watcher.scan());
    ASSERT_EQ(d.watcher.last().size(), 3u);
    EXPECT_EQ(d.watcher.last()[1].app, "Script");
    EXPECT_EQ(d.watcher.last()[2].app, "Your computer");

    // A dialog that closed leaves the list; forgetting reports the rest again.
    d.tree.apps.resize(1);
    std::static_pointer_cast<FakeElement>(d.tree.apps[0].root)->kids.pop_back();
    EXPECT_TRUE(d.watcher.scan());
    EXPECT_TRUE(d.watcher.last().empty());
}

TEST(PromptWatcher, KeepsSixButtonsFourFieldsAndSixLines) {
    FakeTree tree;
    std::vector<std::shared_ptr<FakeElement>> kids;
    for (int i = 7; i >= 1; --i) kids.push_back(button("B" + std::to_string(i), i * 10, 50));
    for (int i = 1; i <= 5; ++i) {
        auto f = E::make("text", "F" + std::to_string(i));
        f->flags.editable = true;
        kids.push_back(f);
    }
    kids.push_back(E::make("text", "read only"));
    for (int i = 1; i <= 8; ++i) kids.push_back(E::make("label", "line " + std::to_string(i)));
    tree.apps.push_back({5, "big", E::make("application", "big", {E::make("dialog", "Big", kids)})});
    PromptWatcher watcher(&tree, 1);
    ASSERT_TRUE(watcher.scan());
    const auto& p = watcher.last().front();
    EXPECT_EQ(p.buttons, (std::vector<std::string>{"B1", "B2", "B3", "B4", "B5", "B6"}));
    ASSERT_EQ(p.fields.size(), 4u);
    EXPECT_EQ(p.fields.back().label, "F4");
    EXPECT_EQ(p.message, "line 1\nline 2\nline 3\nline 4\nline 5\nline 6");
    EXPECT_FALSE(p.defaultButton);
}

TEST(PromptWatcher, AnswersFillFieldsThenPressTheButton) {
    Desktop d;
    ASSERT_TRUE(d.watcher.scan());
    const auto id = d.watcher.last().front().id;
    std::vector<std::size_t> heard;
    d.watcher.onChange = [&](const std::vector<wire::MacPrompt>& list) { heard.push_back(list.size()); };
    // The button closes the dialog: the scan after the press reports the shorter list.
    d.ok->onPress = [&] { std::static_pointer_cast<FakeElement>(d.tree.apps[0].root)->kids.pop_back(); };
    // Fewer values than fields, an empty value leaves its field alone.
    d.user->shown = "ana";
    EXPECT_TRUE(d.watcher.answer(id, "OK", {"", "s3cret"}));
    EXPECT_EQ(d.user->shown, "ana");
    EXPECT_EQ(d.password->shown, "s3cret");
    EXPECT_EQ(d.ok->presses, 1);
    EXPECT_TRUE(d.typed.empty());
    EXPECT_EQ(heard, std::vector<std::size_t>{0});
    EXPECT_FALSE(d.watcher.answer(id, "OK", {}));
    EXPECT_EQ(d.ok->presses, 1);
    d.tree.apps[0].root = E::make("application", "zenity", {d.dialog});
    ASSERT_TRUE(d.watcher.scan());

    // A button the dialog lacks: fields are filled, nothing is pressed.
    EXPECT_FALSE(d.watcher.answer(id, "Maybe", {"bob"}));
    EXPECT_EQ(d.user->shown, "bob");
    EXPECT_EQ(d.ok->presses + d.cancel->presses, 1);
    EXPECT_FALSE(d.watcher.answer("20-1", "OK", {}));
    EXPECT_EQ(heard, (std::vector<std::size_t>{0, 1}));
}

TEST(PromptWatcher, TypesOnlyIntoTheFieldThatHasTheFocus) {
    Desktop d;
    ASSERT_TRUE(d.watcher.scan());
    const auto id = d.watcher.last().front().id;
    d.password->acceptsText = false;
    // The field can't take the focus: nothing is typed, nothing pressed.
    d.password->acceptsFocus = false;
    EXPECT_FALSE(d.watcher.answer(id, "OK", {"", "s3cret"}));
    EXPECT_TRUE(d.typed.empty());
    EXPECT_EQ(d.ok->presses, 0);
    // It takes it: the value is typed there, then the button pressed.
    d.password->acceptsFocus = true;
    EXPECT_TRUE(d.watcher.answer(id, "OK", {"", "s3cret"}));
    EXPECT_EQ(d.typed, std::vector<std::string>{"s3cret"});
    EXPECT_EQ(*d.focus, d.password.get());
    EXPECT_EQ(d.ok->presses, 1);
}

}  // namespace
}  // namespace qm::host
