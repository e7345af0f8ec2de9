#include "kit/rfb/rfb_input.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include "kit/input/keyboard_layout.h"

namespace qm::rfb {

namespace {

using input::HostEvent;
using wire::KeyModifiers;

constexpr std::uint32_t shiftL = 0xFFE1, shiftR = 0xFFE2, controlL = 0xFFE3, controlR = 0xFFE4, altL = 0xFFE9,
                        altR = 0xFFEA, metaL = 0xFFE7, metaR = 0xFFE8, superL = 0xFFEB, capsLock = 0xFFE5;

constexpr std::array<std::pair<std::uint16_t, std::uint32_t>, 35> specialKeys{{
    {36, 0xFF0D}, {48, 0xFF09}, {49, 0x20},   {51, 0xFF08}, {53, 0xFF1B}, {117, 0xFFFF}, {123, 0xFF51},
    {126, 0xFF52}, {124, 0xFF53}, {125, 0xFF54}, {115, 0xFF50}, {119, 0xFF57}, {116, 0xFF55}, {121, 0xFF56},
    {56, shiftL}, {60, shiftR},   {59, controlL}, {62, controlR}, {58, altL},  {61, altR},    {55, metaL},
    {54, metaR},  {57, capsLock}, {122, 0xFFBE}, {120, 0xFFBF}, {99, 0xFFC0}, {118, 0xFFC1}, {96, 0xFFC2},
    {97, 0xFFC3}, {98, 0xFFC4},   {100, 0xFFC5}, {101, 0xFFC6}, {109, 0xFFC7}, {103, 0xFFC8}, {111, 0xFFC9},
}};

constexpr std::array<std::pair<std::int32_t, std::uint32_t>, 8> systemKeys{{
    {0, 0x1008FF13}, {1, 0x1008FF11}, {2, 0x1008FF02}, {3, 0x1008FF03},
    {7, 0x1008FF12}, {16, 0x1008FF14}, {17, 0x1008FF17}, {18, 0x1008FF16},
}};

// Which modifier a keysym stands for; shifts, controls, alts and the command keys each form one.
int modifierGroup(std::uint32_t k) {
    switch (k) {
    case shiftL: case shiftR: return 1;
    case controlL: case controlR: return 2;
    case altL: case altR: return 3;
    case metaL: case metaR: case superL: return 4;
    default: return 0;
    }
}

bool sameModifier(std::uint32_t a, std::uint32_t b) {
    const int g = modifierGroup(a);
    return a == b || (g != 0 && g == modifierGroup(b));
}

std::uint16_t clampCoordinate(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::uint16_t>(std::clamp(std::trunc(v), 0.0, 65535.0));
}

// The Unicode scalars of UTF-8 text; a broken sequence gives U+FFFD and resumes at the next byte.
std::vector<std::uint32_t> scalars(std::string_view s) {
    std::vector<std::uint32_t> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        int extra = b < 0x80 ? 0 : b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        std::uint32_t cp = extra == 0 ? b : extra == 1 ? b & 0x1Fu : extra == 2 ? b & 0x0Fu : b & 0x07u;
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((c & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = cp << 6 | (c & 0x3Fu);
        }
        const bool overlong = (extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF));
        if (!ok || overlong || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

}  // namespace

bool RFBInputTranslator::isModifierKeysym(std::uint32_t k) { return modifierGroup(k) != 0 || k == capsLock; }

std::optional<std::uint32_t> RFBInputTranslator::keysym(std::uint16_t keyCode, bool shifted) {
    for (const auto& [code, sym] : specialKeys)
        if (code == keyCode) return sym;
    const auto& keys = input::ansiKeysByCharacter();
    auto it = keys.find(keyCode);
    if (it == keys.end()) return std::nullopt;
    const auto& key = it->second;
    std::string text;
    if (shifted && key.shiftedLabel) {
        text = *key.shiftedLabel;
    } else if (shifted) {
        text = key.label;
        // The layout's labels without a shifted form are letters and lower-case ASCII.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    } else {
        text = key.label;
    }
    auto cps = scalars(text);
    if (cps.empty()) return std::nullopt;
    return cps.front();
}

void RFBInputTranslator::moveTo(input::Point p) { position = {clampCoordinate(p.x), clampCoordinate(p.y)}; }

void RFBInputTranslator::scroll(double dx, double dy, std::vector<RFBClientMessage>& out) {
    constexpr std::size_t maxMessages = 40;
    scrollRemainder.x += dx;
    scrollRemainder.y += dy;
    auto clicks = [&](double& remainder, std::uint8_t positiveBit, std::uint8_t negativeBit) {
        while (std::abs(remainder) >= scrollStep && out.size() < maxMessages) {
            const std::uint8_t bit = remainder > 0 ? positiveBit : negativeBit;
            out.push_back(RFBClientMessage::pointer(static_cast<std::uint8_t>(mask | bit), position.x, position.y));
            out.push_back(RFBClientMessage::pointer(mask, position.x, position.y));
            remainder += remainder > 0 ? -scrollStep : scrollStep;
        }
    };
    if (!(scrollStep > 0)) return;  // a step of zero or less would never finish
    clicks(scrollRemainder.y, 8, 16);
    clicks(scrollRemainder.x, 32, 64);
}

void RFBInputTranslator::key(const HostEvent::Key& k, std::vector<RFBClientMessage>& out) {
    auto sym = keysym(k.code, k.flags.contains(KeyModifiers::shift));
    if (!sym) return;
    if (isModifierKeysym(*sym)) {
        if (k.down) {
            heldModifiers.insert(*sym);
        } else {
            heldModifiers.erase(*sym);
        }
        out.push_back(RFBClientMessage::key(k.down, *sym));
        return;
    }
    if (k.down) {
        std::vector<std::uint32_t> added;
        const std::pair<std::uint8_t, std::uint32_t> implied[] = {
            {KeyModifiers::control, controlL}, {KeyModifiers::option, altL},
            {KeyModifiers::shift, shiftL}, {KeyModifiers::command, commandKeysym}};
        for (const auto& entry : implied) {
            if (!k.flags.contains(entry.first)) continue;
            const std::uint32_t modifier = entry.second;
            const bool held = std::any_of(heldModifiers.begin(), heldModifiers.end(),
                                          [&](std::uint32_t h) { return sameModifier(h, modifier); });
            if (!held) added.push_back(modifier);
        }
        for (auto m : added) out.push_back(RFBClientMessage::key(true, m));
        out.push_back(RFBClientMessage::key(true, *sym));
        synthesized[k.code] = std::move(added);
    } else {
        std::vector<std::uint32_t> added;
        if (auto it = synthesized.find(k.code); it != synthesized.end()) {
            added = std::move(it->second);
            synthesized.erase(it);
        }
        out.push_back(RFBClientMessage::key(false, *sym));
        for (auto it = added.rbegin(); it != added.rend(); ++it) out.push_back(RFBClientMessage::key(false, *it));
    }
}

std::vector<RFBClientMessage> RFBInputTranslator::translate(const HostEvent& event) {
    std::vector<RFBClientMessage> out;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, HostEvent::MouseMove>) {
                moveTo(e.to);
                out.push_back(RFBClientMessage::pointer(mask, position.x, position.y));
            } else if constexpr (std::is_same_v<E, HostEvent::MouseButton>) {
                moveTo(e.at);
                const std::uint8_t bit = e.button == wire::MouseButton::left     ? 1
                                         : e.button == wire::MouseButton::middle ? 2
                                                                                 : 4;
                mask = e.down ? static_cast<std::uint8_t>(mask | bit) : static_cast<std::uint8_t>(mask & ~bit);
                out.push_back(RFBClientMessage::pointer(mask, position.x, position.y));
            } else if constexpr (std::is_same_v<E, HostEvent::Scroll> || std::is_same_v<E, HostEvent::ScrollPhased>) {
                scroll(e.dx, e.dy, out);
            } else if constexpr (std::is_same_v<E, HostEvent::Key>) {
                key(e, out);
            } else if constexpr (std::is_same_v<E, HostEvent::Text>) {
                for (std::uint32_t cp : scalars(e.text)) {
                    std::uint32_t sym = cp == 9                                            ? 0xFF09
                                        : cp == 10 || cp == 13                             ? 0xFF0D
                                        : (cp >= 32 && cp <= 126) || (cp >= 160 && cp <= 255) ? cp
                                                                                           : 0x01000000 + cp;
                    out.push_back(RFBClientMessage::key(true, sym));
                    out.push_back(RFBClientMessage::key(false, sym));
                }
            } else if constexpr (std::is_same_v<E, HostEvent::SystemKey>) {
                for (const auto& [code, sym] : systemKeys)
                    if (code == e.code) out.push_back(RFBClientMessage::key(e.down, sym));
            } else if constexpr (std::is_same_v<E, HostEvent::OpenApplication>) {
                if (e.bundleID == "com.apple.exposelauncher") {
                    out.push_back(RFBClientMessage::key(true, controlL));
                    out.push_back(RFBClientMessage::key(true, 0xFF52));
                    out.push_back(RFBClientMessage::key(false, 0xFF52));
                    out.push_back(RFBClientMessage::key(false, controlL));
                }
            }
        },
        event.value);
    return out;
}

}  // namespace qm::rfb
