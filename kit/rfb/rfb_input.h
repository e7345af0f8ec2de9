// Turns the library's input events into remote-screen key and pointer messages, keeping the
// buttons, modifiers, pointer position and scroll remainder between events. A plain value used by
// one thread at a time; each stream of input events needs its own translator.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "kit/input/host_event.h"
#include "kit/rfb/rfb_messages.h"

namespace qm::rfb {

struct RFBInputTranslator {
    static constexpr std::uint32_t commandKeysym = 0xFFE7;  // Meta_L

    struct Position {
        std::uint16_t x = 0, y = 0;
    };
    struct ScrollRemainder {
        double x = 0, y = 0;
    };

    std::uint8_t mask = 0;
    Position position;
    std::set<std::uint32_t> heldModifiers;
    std::map<std::uint16_t, std::vector<std::uint32_t>> synthesized;
    ScrollRemainder scrollRemainder;
    double scrollStep = 12.0;

    std::vector<RFBClientMessage> translate(const input::HostEvent& event);

    // The keysym of a Mac virtual key code, with or without shift; nothing for keys it cannot send.
    static std::optional<std::uint32_t> keysym(std::uint16_t keyCode, bool shifted);
    static bool isModifierKeysym(std::uint32_t keysym);

private:
    void moveTo(input::Point p);
    void scroll(double dx, double dy, std::vector<RFBClientMessage>& out);
    void key(const input::HostEvent::Key& k, std::vector<RFBClientMessage>& out);
};

}  // namespace qm::rfb
