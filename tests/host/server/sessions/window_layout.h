// The layout the host program reports of one of its windows with QUILLMERE_TEST_LAYOUT set
// ("window <scene> begin", its labels, buttons, check boxes and tabs, "window <scene> end"), read
// from the program's output: what the end-to-end tests click by text.
#pragma once

#include "tests/host/server/sessions/line_process.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qm::test {

struct WindowLayout {
    struct Control {
        int x = 0, y = 0;
        std::string state, text;
    };
    // A named part of the window ("area <x> <y> <width> <height> <name>"), such as a canvas.
    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
        std::string name;
    };
    std::vector<std::string> labels;
    std::vector<Control> buttons, checks, tabs;
    // Buttons the program names as drawn outside its one button style ("unstyled <text>").
    std::vector<std::string> unstyled;
    std::vector<Area> areas;
    // The window's frame on the screen ("frame <x> <y> <width> <height>"), and the screen's size.
    std::optional<Area> frame;
    int screenWidth = 0, screenHeight = 0;
    bool hasLabel(const std::string& text) const {
        return std::find(labels.begin(), labels.end(), text) != labels.end();
    }
    const Area* area(const std::string& name) const {
        for (const auto& a : areas)
            if (a.name == name) return &a;
        return nullptr;
    }
    static const Control* find(const std::vector<Control>& list, const std::string& text) {
        for (const auto& c : list)
            if (c.text == text) return &c;
        return nullptr;
    }
    std::string describe() const {
        std::string out;
        for (const auto& l : labels) out += "label " + l + "\n";
        for (const auto& b : buttons) out += "button " + b.state + " " + b.text + "\n";
        for (const auto& c : checks) out += "check " + c.state + " " + c.text + "\n";
        for (const auto& t : tabs) out += "tab " + t.state + " " + t.text + "\n";
        for (const auto& u : unstyled) out += "unstyled " + u + "\n";
        return out;
    }
    // Everything the report said, places included: two reports of an unchanged window match.
    std::string signature() const {
        std::string out = describe();
        const auto place = [&](int x, int y) { out += std::to_string(x) + "," + std::to_string(y) + "\n"; };
        for (const auto* list : {&buttons, &checks, &tabs})
            for (const auto& c : *list) place(c.x, c.y);
        for (const auto& a : areas) out += a.name + " " + std::to_string(a.x) + " " + std::to_string(a.y) + " " +
                                           std::to_string(a.width) + " " + std::to_string(a.height) + "\n";
        if (frame) place(frame->width, frame->height), place(frame->x, frame->y);
        return out;
    }
};

// Takes one line of a window's report (after "window <scene> ") into `layout`.
inline void addWindowLine(WindowLayout& layout, const std::string& rest) {
    if (rest.rfind("label ", 0) == 0) {
        layout.labels.push_back(rest.substr(6));
        return;
    }
    if (rest.rfind("unstyled ", 0) == 0) {
        layout.unstyled.push_back(rest.substr(9));
        return;
    }
    std::istringstream words(rest);
    if (rest.rfind("frame ", 0) == 0 || rest.rfind("screen ", 0) == 0) {
        std::string kind;
        words >> kind;
        if (kind == "screen") {
            words >> layout.screenWidth >> layout.screenHeight;
            return;
        }
        WindowLayout::Area a;
        words >> a.x >> a.y >> a.width >> a.height;
        layout.frame = a;
        return;
    }
    if (rest.rfind("area ", 0) == 0) {
        std::string kind;
        WindowLayout::Area a;
        words >> kind >> a.x >> a.y >> a.width >> a.height;
        std::getline(words >> std::ws, a.name);
        layout.areas.push_back(a);
        return;
    }
    std::string kind;
    WindowLayout::Control c;
    words >> kind >> c.x >> c.y >> c.state;
    std::getline(words >> std::ws, c.text);
    if (kind == "button") layout.buttons.push_back(c);
    else if (kind == "check") layout.checks.push_back(c);
    else if (kind == "tab") layout.tabs.push_back(c);
}

inline std::optional<WindowLayout> nextWindowLayout(LineProcess& host, const std::string& scene,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string prefix = "window " + scene + " ";
    if (!host.waitForText(prefix + "begin", limit)) return std::nullopt;
    WindowLayout layout;
    for (;;) {
        auto line = host.readLine(limit);
        if (!line || *line == prefix + "end") break;
        if (line->rfind(prefix, 0) == 0) addWindowLine(layout, line->substr(prefix.size()));
    }
    return layout;
}

// The window's last whole report among what the program has written so far.
inline std::optional<WindowLayout> latestWindowLayout(const LineProcess& host, const std::string& scene) {
    const std::string prefix = "window " + scene + " ";
    const auto& lines = host.transcript();
    std::optional<WindowLayout> found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != prefix + "begin") continue;
        WindowLayout layout;
        std::size_t j = i + 1;
        for (; j < lines.size() && lines[j] != prefix + "end"; ++j)
            if (lines[j].rfind(prefix, 0) == 0) addWindowLine(layout, lines[j].substr(prefix.size()));
        if (j < lines.size()) found = std::move(layout);
        i = j;
    }
    return found;
}

// The first report of the window that satisfies `want`, among the next `reports` that show the
// window changed. A window reports after each change, as it is 200 ms later, so a burst of
// changes leaves a run of the same report behind; those count once (within the time the
// reports would have been given).
inline std::optional<WindowLayout> windowLayoutWhere(LineProcess& host, const std::string& scene,
                                                     const std::function<bool(const WindowLayout&)>& want,
                                                     int reports = 8) {
    const auto until = std::chrono::steady_clock::now() + reports * std::chrono::seconds(5);
    std::string last;
    for (int i = 0; i < reports && std::chrono::steady_clock::now() < until;) {
        auto layout = nextWindowLayout(host, scene, std::chrono::seconds(5));
        if (!layout) return std::nullopt;
        if (want(*layout)) return layout;
        auto signature = layout->signature();
        if (signature != last) ++i;
        last = std::move(signature);
    }
    return std::nullopt;
}

// Takes one line of the popover's report ("layout label|button|check|unstyled|frame ...") into
// `layout`; a check box comes as a button and again as a check.
// Clicks the button `title` where the window's newest report puts it, and again where each later
// report puts it, until a report satisfies `want` (a window may move or lay itself out again
// between the report a click was aimed by and the click). `click` is the test's own clicker.
inline std::optional<WindowLayout> clickUntil(LineProcess& host, const std::string& scene, const std::string& title,
                                              const std::function<void(const WindowLayout::Control&)>& click,
                                              const std::function<bool(const WindowLayout&)>& want, int tries = 4) {
    for (int i = 0; i < tries; ++i) {
        const auto latest = latestWindowLayout(host, scene);
        const auto* button = latest ? WindowLayout::find(latest->buttons, title) : nullptr;
        if (!button) return std::nullopt;
        click(*button);
        if (auto layout = windowLayoutWhere(host, scene, want, 3)) return layout;
    }
    return std::nullopt;
}

inline void addPopoverLine(WindowLayout& layout, const std::string& line) {
    if (line.rfind("layout label ", 0) == 0) layout.labels.push_back(line.substr(13));
    if (line.rfind("layout unstyled ", 0) == 0) layout.unstyled.push_back(line.substr(16));
    if (line.rfind("layout frame ", 0) == 0 || line.rfind("layout check ", 0) == 0) addWindowLine(layout, line.substr(7));
    if (line.rfind("layout button ", 0) != 0) return;
    std::istringstream words(line.substr(14));
    WindowLayout::Control c;
    words >> c.x >> c.y >> c.state;
    std::getline(words >> std::ws, c.text);
    layout.buttons.push_back(c);
}

// The popover's next full report after now ("layout begin", "layout label <text>",
// "layout button <x> <y> enabled|disabled <text>", "layout frame <x> <y> <w> <h>", "layout end"),
// as a window's.
inline std::optional<WindowLayout> nextPopoverLayout(LineProcess& host,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!host.waitForText("layout begin", limit)) return std::nullopt;
    WindowLayout layout;
    for (;;) {
        auto line = host.readLine(limit);
        if (!line || *line == "layout end") break;
        addPopoverLine(layout, *line);
    }
    return layout;
}

// The first of the popover's next few reports that satisfies `want`.
inline std::optional<WindowLayout> popoverLayoutWhere(LineProcess& host, const std::function<bool(const WindowLayout&)>& want,
                                                      int reports = 6) {
    for (int i = 0; i < reports; ++i) {
        auto layout = nextPopoverLayout(host, std::chrono::seconds(3));
        if (!layout) return std::nullopt;
        if (want(*layout)) return layout;
    }
    return std::nullopt;
}

// The popover's last whole report among what the program has written so far.
inline std::optional<WindowLayout> latestPopoverLayout(const LineProcess& host) {
    const auto& lines = host.transcript();
    std::optional<WindowLayout> found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "layout begin") continue;
        WindowLayout layout;
        std::size_t j = i + 1;
        for (; j < lines.size() && lines[j] != "layout end"; ++j) addPopoverLine(layout, lines[j]);
        if (j < lines.size()) found = std::move(layout);
        i = j;
    }
    return found;
}

// The first report of the window that satisfies `want` within `limit`, however many reports come.
inline std::optional<WindowLayout> windowLayoutWithin(LineProcess& host, const std::string& scene,
                                                      const std::function<bool(const WindowLayout&)>& want,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto layout = nextWindowLayout(host, scene, std::chrono::seconds(2));
        if (layout && want(*layout)) return layout;
    }
    return std::nullopt;
}

// The last place the popover reported a button ("layout button <x> <y> <text>") whose text holds
// `text`.
inline std::optional<WindowLayout::Control> popoverButton(const LineProcess& host, const std::string& text) {
    std::optional<WindowLayout::Control> found;
    std::istringstream all(host.transcriptText());
    for (std::string line; std::getline(all, line);) {
        if (line.rfind("layout button", 0) != 0 || line.find(text) == std::string::npos) continue;
        std::istringstream at(line.substr(14));
        WindowLayout::Control c;
        at >> c.x >> c.y;
        found = c;
    }
    return found;
}

// Opens a window from the popover: clicks the row holding `text` on the popover's newest report,
// and again while `opened` finds no window, up to `attempts` times. The popover may still be finding
// its place when it first reports, and on a busy computer a click then finds nothing.
inline std::optional<WindowLayout> openFromPopover(LineProcess& host, const std::string& text,
                                                   const std::function<void(const WindowLayout::Control&)>& click,
                                                   const std::function<std::optional<WindowLayout>()>& opened,
                                                   int attempts = 5) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
        while (std::chrono::steady_clock::now() < until) host.readLine(std::chrono::milliseconds(100));
        const auto row = popoverButton(host, text);
        if (!row) continue;
        click(*row);
        if (auto layout = opened()) return layout;
    }
    return std::nullopt;
}

}  // namespace qm::test
