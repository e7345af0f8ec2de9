// A hand-built accessibility tree: elements with fixed roles, names and states that record what
// was done to them.
#pragma once

#include "platform/accessibility/accessibility_tree.h"

#include <functional>
#include <string_view>

namespace qm::test {

struct FakeElement final : platform_accessibility::Element, std::enable_shared_from_this<FakeElement> {
    std::string roleName, title, about, binding, path;
    std::vector<std::shared_ptr<FakeElement>> kids;
    platform_accessibility::ElementStates flags;
    std::optional<platform_accessibility::ElementBox> where;
    std::optional<std::string> shown;
    bool acceptsText = true;
    bool acceptsFocus = true;
    int presses = 0;
    // Whoever holds the focus in the whole fake desktop.
    std::shared_ptr<FakeElement*> focus;

    static std::shared_ptr<FakeElement> make(std::string role, std::string name,
                                             std::vector<std::shared_ptr<FakeElement>> children = {}) {
        auto e = std::make_shared<FakeElement>();
        e->roleName = std::move(role);
        e->title = std::move(name);
        e->kids = std::move(children);
        static int next = 0;
        e->path = "/element/" + std::to_string(++next);
        return e;
    }

    // Called as the role or the states are read, as a notice may come in while the bus is asked.
    std::function<void(std::string_view what)> onRead;

    std::string role() override {
        if (onRead) onRead("role");
        return roleName;
    }
    std::string name() override { return title; }
    std::string description() override { return about; }
    std::vector<std::shared_ptr<platform_accessibility::Element>> children() override {
        return {kids.begin(), kids.end()};
    }
    platform_accessibility::ElementStates states() override {
        if (onRead) onRead("states");
        auto s = flags;
        if (focus) s.focused = *focus == this;
        return s;
    }
    std::optional<platform_accessibility::ElementBox> box() override { return where; }
    std::optional<std::string> text() override { return shown; }
    bool setText(const std::string& value) override {
        if (!acceptsText) return false;
        shown = value;
        return true;
    }
    bool grabFocus() override {
        if (!acceptsFocus || !focus) return false;
        *focus = this;
        return true;
    }
    std::function<void()> onPress;
    bool press() override {
        ++presses;
        if (onPress) onPress();
        return true;
    }
    std::string keyBinding() override { return binding; }
    std::string identity() override { return ":1.1" + path; }
    std::optional<platform_accessibility::ElementBox> caret;
    std::optional<platform_accessibility::ElementBox> caretBox() override { return caret; }
};

struct FakeTree final : platform_accessibility::Tree {
    std::vector<platform_accessibility::Application> apps;
    int reads = 0;
    std::vector<platform_accessibility::Application> applications() override {
        ++reads;
        return apps;
    }
    // Whoever follows the focus now; notices are told through it.
    std::function<void(const platform_accessibility::FocusNotice&)> heard;
    bool followFocus(std::function<void(const platform_accessibility::FocusNotice&)> listener) override {
        heard = std::move(listener);
        return true;
    }
    void stopFollowingFocus() override { heard = nullptr; }
    void tell(platform_accessibility::FocusNotice::Kind kind, std::shared_ptr<FakeElement> element) {
        if (heard) heard({kind, std::move(element)});
    }
};

}  // namespace qm::test
