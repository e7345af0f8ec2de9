#include "host/services/accessibility/menu_reader.h"

#include <gtest/gtest.h>

#include "tests/host/services/accessibility/fake_tree.h"

namespace qm::host {
namespace {

using test::FakeElement;
using test::FakeTree;
using namespace std::chrono_literals;

TEST(MenuReader, ShortcutTexts) {
    const struct {
        const char* binding;
        std::optional<std::string> shown;
    } cases[] = {
        {"<Control>s", "\u2303S"},
        {"s;<Alt>f:s;<Control><Shift>s", "\u2303\u21e7S"},
        {"Ctrl+Shift+S", "\u2303\u21e7S"},
        {"Ctrl+Alt+Shift+Meta+K", "\u2303\u2325\u21e7\u2318K"},
        {"Ctrl++", "\u2303+"},
        {"<Super>Tab", "\u2318Tab"},
        {"Alt+F4", "\u2325F4"},
        {"F5", "F5"},
        {"", std::nullopt},
        {"n;<Alt>f:n;", std::nullopt},
        {"<Control", std::nullopt},
        {"<Hyperdrive>x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MenuReader::shortcutText(c.binding), c.shown) << c.binding;
}

struct MenuApp {
    FakeTree tree;
    runtime::ContinuousTime now{};
    std::shared_ptr<FakeElement> bar, copy1, copy2, quit, newItem;
    MenuReader reader{&tree, [this] { return now; }};

    MenuApp() {
        using E = FakeElement;
        newItem = E::make("menu item", "New");
        newItem->binding = "<Control>n";
        quit = E::make("menu item", "Quit");
        quit->flags.enabled = false;
        copy1 = E::make("menu item", "Copy");
        copy2 = E::make("menu item", "Copy");
        auto file = E::make("menu", "File",
                            {newItem, E::make("separator", ""), E::make("menu", "Open Recent", {E::make("menu item", "a.txt")}),
                             quit});
        // File is a menu holding its commands, Edit a title over a popup that holds them.
        auto find = E::make("menu item", "Find",
                            {E::make("popup menu", "", {E::make("menu item", "Find\u2026"), E::make("menu item", "Find Next")})});
        auto edit =
            E::make("menu item", "Edit", {E::make("popup menu", "", {E::make("menu item", "Services"), find, copy1, copy2})});
        bar = E::make("menu bar", "", {file, edit, E::make("menu", "", {E::make("menu item", "Hidden")})});
        auto frame = E::make("frame", "Editor", {E::make("filler", "", {bar})});
        tree.apps.push_back({10, "editor", E::make("application", "editor", {frame})});
        tree.apps.push_back({11, "plain", E::make("application", "plain", {E::make("frame", "Plain")})});
    }
};

std::vector<std::string> joined(const std::vector<files::MenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        std::string line;
        for (const auto& t : e.path) line += (line.empty() ? "" : " > ") + t;
        line += " [" + e.id() + "]";
        if (e.shortcut) line += " " + *e.shortcut;
        if (!e.enabled) line += " disabled";
        out.push_back(line);
    }
    return out;
}

TEST(MenuReader, ReadsEveryCommandBelowTheMenuBar) {
    MenuApp app;
    auto read = app.reader.menu(10);
    ASSERT_TRUE(std::holds_alternative<std::vector<files::MenuEntry>>(read));
    EXPECT_EQ(joined(std::get<0>(read)), (std::vector<std::string>{
                                             "File > New [0.0] \u2303N",
                                             "File > Quit [0.3] disabled",
                                             "Edit > Find > Find\u2026 [1.1.0]",
                                             "Edit > Find > Find Next [1.1.1]",
                                             "Edit > Copy [1.2]",
                                             "Edit > Copy [1.3]",
                                         }));
    EXPECT_EQ(std::get<MenuFailure>(app.reader.menu(11)), MenuFailure::noApp);
    EXPECT_EQ(std::get<MenuFailure>(app.reader.menu(99)), MenuFailure::noApp);
    MenuReader blind(nullptr, [] { return runtime::ContinuousTime{}; });
    EXPECT_EQ(std::get<MenuFailure>(blind.menu(10)), MenuFailure::accessibility);
    EXPECT_EQ(blind.perform(10, {"File", "New"}, {}), MenuFailure::accessibility);
}

TEST(MenuReader, KeepsAReadForTenSecondsUntilAPress) {
    MenuApp app;
    ASSERT_EQ(std::get<0>(app.reader.menu(10)).size(), 6u);
    app.newItem->title = "New Window";
    app.now += 9s;
    EXPECT_EQ(std::get<0>(app.reader.menu(10)).front().path.back(), "New");
    app.now += 2s;
    EXPECT_EQ(std::get<0>(app.reader.menu(10)).front().path.back(), "New Window");
    app.newItem->title = "New Tab";
    EXPECT_EQ(app.reader.perform(10, {"Edit", "Copy"}, {}), std::nullopt);
    EXPECT_EQ(std::get<0>(app.reader.menu(10)).front().path.back(), "New Tab");
}

TEST(MenuReader, PressesByTitlesWithPositionsAsTieBreak) {
    MenuApp app;
    EXPECT_EQ(app.reader.perform(10, {"Edit", "Copy"}, {}), std::nullopt);
    EXPECT_EQ(app.copy1->presses, 1);
    EXPECT_EQ(app.reader.perform(10, {"Edit", "Copy"}, {1, 3}), std::nullopt);
    EXPECT_EQ(app.copy2->presses, 1);
    // A position that no longer holds the title: the first match.
    EXPECT_EQ(app.reader.perform(10, {"Edit", "Copy"}, {1, 0}), std::nullopt);
    EXPECT_EQ(app.copy1->presses, 2);
    EXPECT_EQ(app.reader.perform(10, {"File", "Quit"}, {}), MenuFailure::disabled);
    EXPECT_EQ(app.quit->presses, 0);
    EXPECT_EQ(app.reader.perform(10, {"File", "Print"}, {}), MenuFailure::notFound);
    EXPECT_EQ(app.reader.perform(11, {"File"}, {}), MenuFailure::noApp);
    EXPECT_EQ(menuFailureText(MenuFailure::noApp), "no app");
    EXPECT_EQ(menuFailureText(MenuFailure::notFound), "not found");
}

}  // namespace
}  // namespace qm::host
