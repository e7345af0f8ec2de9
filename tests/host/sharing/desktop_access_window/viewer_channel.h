// Another computer's side of desktop sharing for the program tests: its viewer channel to the
// program's desktop port, opened from inside the program's namespace, and the desktop states it
// is sent.
#pragma once

#include "kit/channel/event_stream.h"
#include "kit/channel/secure_channel.h"
#include "kit/wire/wire_message.h"
#include "tests/support/test_env.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace qm::test {

// Tried for up to 30 s (the program may still be starting); null when it never opened.
inline std::shared_ptr<channel::SecureChannel> connectViewer(const NetNamespace& where, const std::string& name) {
    using namespace std::chrono_literals;
    auto identity = channel::DeviceIdentity::generate(name);
    identity.desktopSession = true;
    std::shared_ptr<channel::SecureChannel> viewer;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!viewer && std::chrono::steady_clock::now() < deadline) {
        std::thread([&] {
            EnterNamespace inside(where);
            auto opened = channel::SecureChannel::connect("127.0.0.1", 47021, identity)->waitFor(10s);
            if (opened && *opened) viewer = **opened;
        }).join();
        if (!viewer) std::this_thread::sleep_for(500ms);
    }
    return viewer;
}

// The next desktopState's mode and detail ("(closed)" or "(none)" within 20 s otherwise).
inline std::pair<std::string, std::string> nextDesktopState(channel::EventStream& stream) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (auto next = stream.nextFor(deadline - std::chrono::steady_clock::now())) {
        if (!*next) return {"(closed)", ""};
        if (!(*next)->message) continue;
        if (const auto* state = (*next)->message->as<wire::msg::DesktopState>()) return {state->mode, state->detail};
    }
    return {"(none)", ""};
}

}  // namespace qm::test
