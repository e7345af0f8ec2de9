// Watching an X display from outside the code under test: the key and button events xev sees on
// the root window, the pointer as xdotool reads it, and xset's key-repeat lines.
#pragma once

#include "tests/support/test_env.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm::test {

// One xev event: its kind ("KeyPress", "ButtonRelease", ...), keycode or button, and keysym name.
struct XevEvent {
    std::string kind;
    int detail = 0;
    std::string keysym;
};

inline std::vector<XevEvent> parseXev(const std::string& log) {
    std::vector<XevEvent> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        for (const char* kind : {"KeyPress", "KeyRelease", "ButtonPress", "ButtonRelease"})
            if (line.rfind(std::string(kind) + " event", 0) == 0) out.push_back(XevEvent{kind, 0, {}});
        if (out.empty()) continue;
        if (auto k = line.find("keycode "); k != std::string::npos) {
            out.back().detail = std::atoi(line.c_str() + k + 8);
            if (auto comma = line.find(", ", k); comma != std::string::npos) {
                auto close = line.find(')', comma);
                out.back().keysym = line.substr(comma + 2, close - comma - 2);
            }
        } else if (auto b = line.find("button "); b != std::string::npos && line.find("state") != std::string::npos) {
            out.back().detail = std::atoi(line.c_str() + b + 7);
        }
    }
    return out;
}

// Whether `events` are one press, then release/press pairs, then one release, all of `keycode`:
// one key held down and repeated.
inline bool heldAndRepeated(const std::vector<XevEvent>& events, int keycode) {
    if (events.size() < 2 || events.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const bool press = i % 2 == 0;
        if (events[i].kind != (press ? "KeyPress" : "KeyRelease") || events[i].detail != keycode) return false;
    }
    return true;
}

// xev on the root window of `display` (":N"), for `events` ("keyboard", "button"), once it runs.
inline ChildProcess watchXev(const std::string& display, const std::string& log, const std::string& events) {
    ChildProcess xev({"env", "DISPLAY=" + display, "stdbuf", "-oL", "xev", "-root", "-event", events}, log);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return xev;
}

// xev in a window of its own covering `size` ("WxH") from the top left, for displays with a window
// manager, which keeps key and button events from reaching the root window. The window takes the
// focus when it appears; returns once it is on the screen.
inline ChildProcess watchXevWindow(const std::string& display, const std::string& log, const std::string& events,
                                   const std::string& size = "1280x720") {
    ChildProcess xev({"env", "DISPLAY=" + display, "stdbuf", "-oL", "xev", "-geometry", size + "+0+0", "-event", events},
                     log);
    for (int i = 0; i < 50; ++i) {
        if (shell("DISPLAY=" + display + " xdotool search --onlyvisible --name 'Event Tester'").exit_status == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return xev;
}

// What xev saw, once the display had time to deliver it.
inline std::vector<XevEvent> stopXev(ChildProcess& xev) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    xev.stop();
    return parseXev(xev.log());
}

// The pointer on `display`; (-1, -1) when xdotool cannot read it.
inline std::pair<int, int> pointerOn(const std::string& display) {
    auto r = shell("DISPLAY=" + display + " xdotool getmouselocation --shell");
    int x = -1, y = -1;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
        if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
    }
    return {x, y};
}

// xset's lines about key repeat on `display`.
inline std::string autorepeatSettings(const std::string& display) {
    auto q = shell("DISPLAY=" + display + " xset q").output;
    std::istringstream in(q);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find("auto repeat") != std::string::npos) out += line + "\n";
    return out;
}

}  // namespace qm::test
