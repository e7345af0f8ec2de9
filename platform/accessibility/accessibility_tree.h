// The desktop's accessibility tree as the host reads it: applications with their windows, and
// elements with a role, a name, children, states, an on-screen box, text and actions. Read from
// the AT-SPI bus (libatspi) or from a fake in tests. libatspi is not thread-safe: a tree and every
// element it gave out are used from the one thread that opened it. Every call on the bus waits at
// most 250 ms; what can't be read counts as absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform_accessibility {

struct ElementBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const ElementBox&, const ElementBox&) = default;
};

struct ElementStates {
    bool enabled = true;  // absent from the tree counts as enabled
    bool focused = false;
    bool editable = false;
    bool modal = false;
    bool isDefault = false;  // the button Return presses
    bool active = false;     // a window that holds the keyboard focus
};

class Element {
public:
    virtual ~Element() = default;
    // The role's name as the bus says it: "menu bar", "menu", "menu item", "push button",
    // "dialog", "alert", "label", "text", "password text", ...
    virtual std::string role() = 0;
    virtual std::string name() = 0;
    virtual std::string description() = 0;
    virtual std::vector<std::shared_ptr<Element>> children() = 0;
    virtual ElementStates states() = 0;
    // In screen pixels; nothing without an on-screen box.
    virtual std::optional<ElementBox> box() = 0;
    // The text it shows (labels, fields); nothing without text.
    virtual std::optional<std::string> text() = 0;
    // Replaces an editable element's text; false when it can't.
    virtual bool setText(const std::string& value) = 0;
    virtual bool grabFocus() = 0;
    // Performs its main action ("click", "press" or "activate", else the first); false without
    // one or when it reports an error.
    virtual bool press() = 0;
    // The key binding of its main action as the toolkit writes it ("<Control>q", "Ctrl+Q", ...);
    // empty without one.
    virtual std::string keyBinding() = 0;
    // Names this element while it exists (the application's bus name and the object's path).
    virtual std::string identity() = 0;
    // Where the text caret (or the selected text) of a text element is on the screen, in screen
    // pixels; an empty caret has no width. Nothing without text or when it can't be read.
    virtual std::optional<ElementBox> caretBox() { return std::nullopt; }
};

// A notice of the desktop's keyboard focus: an element took or lost the focus, a text caret
// moved, a window became active or stopped being active, or an application left the bus (it
// ended, or was killed: it says nothing of its focus then, and its elements are gone).
struct FocusNotice {
    enum class Kind { focused, unfocused, caretMoved, windowChanged, applicationLeft };
    Kind kind = Kind::focused;
    std::shared_ptr<Element> element;  // the element concerned; nothing when the bus named none
};

struct Application {
    std::int64_t pid = 0;
    std::string name;
    std::shared_ptr<Element> root;
};

class Tree {
public:
    virtual ~Tree() = default;
    // Every application on the bus, its windows being root's children.
    virtual std::vector<Application> applications() = 0;
    // Lets the bus's queued notices be handled (cached values are dropped); called between scans.
    virtual void settle() {}
    // Hears the focus notices of every application through `heard`, called while notices are
    // handled: in settle and waitForNotices, and also inside any call on the tree or its elements
    // (the bus's notices that came meanwhile are handled when a call returns), so a caller holds
    // the elements it uses while it uses them. `heard` must not use the tree: it keeps what it
    // needs and looks later. False when they cannot be followed. A second call replaces the first.
    virtual bool followFocus(std::function<void(const FocusNotice&)> heard) { return false; }
    virtual void stopFollowingFocus() {}
    // Waits until a notice comes, `limit` passes (never without one) or the waker is called,
    // handling the notices that came.
    virtual void waitForNotices(std::optional<std::chrono::milliseconds> limit) {}
    // Ends a waitForNotices from any thread; safe to call after the tree is gone. Empty when the
    // tree has no notices to wait for.
    virtual std::function<void()> waker() { return {}; }
};

// The AT-SPI tree of this session: the accessibility bus found the usual way ($AT_SPI_BUS_ADDRESS,
// the X root window's AT_SPI_BUS, else the session bus's org.a11y.Bus). Nothing, and why in
// `problem`, when it can't be reached or there is neither a session bus nor $AT_SPI_BUS_ADDRESS.
// Call it on the thread that will use the tree, and only one tree per process.
std::unique_ptr<Tree> openAtspiTree(std::string* problem = nullptr);

}  // namespace qm::platform_accessibility
