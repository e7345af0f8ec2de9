#include "kit/console/terminal_keys.h"

#include "kit/input/keyboard_layout.h"
#include "kit/text/text_rules.h"
#include "kit/wire/wire_message.h"

#include <string>

namespace qm::console {

namespace {

using wire::KeyModifiers;

constexpr std::uint8_t esc = 0x1B;

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool isCursorKey(TerminalKey key) {
    switch (key) {
    case TerminalKey::up:
    case TerminalKey::down:
    case TerminalKey::left:
    case TerminalKey::right:
    case TerminalKey::home:
    case TerminalKey::end:
        return true;
    default:
        return false;
    }
}

// The final byte of each cursor key's sequence, in both modes.
char cursorFinal(TerminalKey key) {
    switch (key) {
    case TerminalKey::up: return 'A';
    case TerminalKey::down: return 'B';
    case TerminalKey::right: return 'C';
    case TerminalKey::left: return 'D';
    case TerminalKey::home: return 'H';
    default: return 'F';  // end
    }
}

Bytes utf8Bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string firstCharacter(const std::string& text) {
    const auto chars = text::characters(text);
    if (!chars || chars->empty()) return {};
    return chars->front();
}

bool isSingleLetter(const std::string& label) {
    const auto chars = text::characters(label);
    if (!chars || chars->size() != 1) return false;
    const auto points = text::codePoints(label);
    return points && !points->empty() && text::isLetter(points->front());
}

}  // namespace

const std::array<TerminalKey, terminalKeyCount>& allTerminalKeys() {
    static const auto keys = [] {
        std::array<TerminalKey, terminalKeyCount> out{};
        for (std::size_t i = 0; i < terminalKeyCount; ++i) out[i] = static_cast<TerminalKey>(i);
        return out;
    }();
    return keys;
}

std::optional<TerminalKey> terminalKeyNamed(std::string_view raw) { return coding::enumFromName<TerminalKey>(raw); }

std::string_view rawValue(TerminalKey key) { return coding::enumName(key); }

Bytes bytes(TerminalKey key, bool applicationCursor) {
    if (isCursorKey(key)) return Bytes{esc, static_cast<std::uint8_t>(applicationCursor ? 'O' : '['),
                                       static_cast<std::uint8_t>(cursorFinal(key))};
    switch (key) {
    case TerminalKey::escape: return {esc};
    case TerminalKey::tab: return {0x09};
    case TerminalKey::backTab: return ascii("\x1b[Z");
    case TerminalKey::enter: return {0x0D};
    case TerminalKey::backspace: return {0x7F};
    case TerminalKey::deleteForward: return ascii("\x1b[3~");
    case TerminalKey::pageUp: return ascii("\x1b[5~");
    case TerminalKey::pageDown: return ascii("\x1b[6~");
    case TerminalKey::insert: return ascii("\x1b[2~");
    case TerminalKey::f1: return ascii("\x1bOP");
    case TerminalKey::f2: return ascii("\x1bOQ");
    case TerminalKey::f3: return ascii("\x1bOR");
    case TerminalKey::f4: return ascii("\x1bOS");
    case TerminalKey::f5: return ascii("\x1b[15~");
    case TerminalKey::f6: return ascii("\x1b[17~");
    case TerminalKey::f7: return ascii("\x1b[18~");
    case TerminalKey::f8: return ascii("\x1b[19~");
    case TerminalKey::f9: return ascii("\x1b[20~");
    case TerminalKey::f10: return ascii("\x1b[21~");
    case TerminalKey::f11: return ascii("\x1b[23~");
    case TerminalKey::f12: return ascii("\x1b[24~");
    default: return {};
    }
}

std::optional<std::uint8_t> controlByte(std::string_view character) {
    const auto points = text::codePoints(character);
    if (!points || points->size() != 1) return std::nullopt;
    const auto lowered = text::codePoints(text::lowercased(character));
    if (!lowered || lowered->empty()) return std::nullopt;
    const char32_t c = lowered->front();
    if (c >= U'a' && c <= U'z') return static_cast<std::uint8_t>(c - 96);
    switch (c) {
    case U' ': case U'2': case U'@': return 0x00;
    case U'3': case U'[': return 0x1B;
    case U'4': case U'\\': return 0x1C;
    case U'5': case U']': return 0x1D;
    case U'6': case U'^': return 0x1E;
    case U'-': case U'7': case U'_': return 0x1F;
    case U'8': case U'?': return 0x7F;
    default: return std::nullopt;
    }
}

std::optional<TerminalKey> TerminalKeyTranslator::terminalKey(std::uint16_t keyCode, KeyModifiers modifiers) {
    const bool function = modifiers.contains(KeyModifiers::function);
    switch (keyCode) {
    case 36: case 76: return TerminalKey::enter;
    case 48: return modifiers.contains(KeyModifiers::shift) ? TerminalKey::backTab : TerminalKey::tab;
    case 51: return function ? TerminalKey::deleteForward : TerminalKey::backspace;
    case 53: return TerminalKey::escape;
    case 117: return TerminalKey::deleteForward;
    case 115: return TerminalKey::home;
    case 119: return TerminalKey::end;
    case 116: return TerminalKey::pageUp;
    case 121: return TerminalKey::pageDown;
    case 123: return function ? TerminalKey::home : TerminalKey::left;
    case 124: return function ? TerminalKey::end : TerminalKey::right;
    case 125: return function ? TerminalKey::pageDown : TerminalKey::down;
    case 126: return function ? TerminalKey::pageUp : TerminalKey::up;
    case 122: return TerminalKey::f1;
    case 120: return TerminalKey::f2;
    case 99: return TerminalKey::f3;
    case 118: return TerminalKey::f4;
    case 96: return TerminalKey::f5;
    case 97: return TerminalKey::f6;
    case 98: return TerminalKey::f7;
    case 100: return TerminalKey::f8;
    case 101: return TerminalKey::f9;
    case 109: return TerminalKey::f10;
    case 103: return TerminalKey::f11;
    case 111: return TerminalKey::f12;
    default: return std::nullopt;
    }
}

std::optional<Bytes> TerminalKeyTranslator::keyBytes(std::uint16_t keyCode, KeyModifiers modifiers,
                                                     bool applicationCursor) {
    if (modifiers.contains(KeyModifiers::command)) return std::nullopt;
    const bool shift = modifiers.contains(KeyModifiers::shift);
    const bool option = modifiers.contains(KeyModifiers::option);
    const bool control = modifiers.contains(KeyModifiers::control);

    if (const auto key = terminalKey(keyCode, modifiers)) {
        Bytes seq = console::bytes(*key, applicationCursor);
        const int m = ((shift && *key != TerminalKey::backTab) ? 1 : 0) + (option ? 2 : 0) + (control ? 4 : 0);
        if (m != 0 && isCursorKey(*key)) {
            Bytes out = ascii("\x1b[1;" + std::to_string(m + 1));
            out.push_back(seq.back());
            return out;
        }
        if (option) seq.insert(seq.begin(), esc);
        return seq;
    }

    std::string typed;
    if (keyCode == 49) {
        typed = " ";
    } else {
        const auto& table = input::ansiKeysByCharacter();
        const auto found = table.find(keyCode);
        if (found == table.end()) return std::nullopt;
        const input::KeyDefinition& key = found->second;
        const bool shifted = isSingleLetter(key.label) ? (shift != modifiers.contains(KeyModifiers::capsLock)) : shift;
        if (!shifted) typed = key.label;
        else if (key.shiftedLabel) typed = *key.shiftedLabel;
        else typed = text::uppercased(key.label);
    }

    Bytes out;
    const auto controlled = (control && !typed.empty()) ? controlByte(firstCharacter(typed)) : std::nullopt;
    if (controlled) out.push_back(*controlled);
    else out = utf8Bytes(typed);
    if (option) out.insert(out.begin(), esc);
    return out;
}

std::optional<Bytes> TerminalKeyTranslator::bytes(const wire::WireMessage& message, bool applicationCursor) {
    if (const auto* down = message.as<wire::msg::KeyDown>())
        return keyBytes(down->keyCode, down->modifiers, applicationCursor);
    if (const auto* typed = message.as<wire::msg::TypeText>()) {
        if (typed->text.empty()) return std::nullopt;
        return utf8Bytes(typed->text);
    }
    return std::nullopt;
}

}  // namespace qm::console
