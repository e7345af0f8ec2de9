#include "platform/wayland/keymap.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <map>
#include <string_view>

namespace qm::platform_wayland {

namespace {

constexpr std::size_t maxSpares = 32;

// The modifier keys a level can be reached with, on their first level.
constexpr xkb_keysym_t modifierKeys[] = {XKB_KEY_Shift_L,          XKB_KEY_Shift_R,          XKB_KEY_ISO_Level3_Shift,
                                         XKB_KEY_ISO_Level5_Shift, XKB_KEY_Mode_switch,      XKB_KEY_Control_L,
                                         XKB_KEY_Alt_L,            XKB_KEY_Super_L};

// The highest keycode a keymap may give a key. Linux's keycodes end below 800 (X keycodes are
// evdev's plus 8); xkbcommon takes memory for every keycode up to the highest one named, so
// "<UP> = 133333311;" would cost it 6.7 GB.
constexpr unsigned long maxKeycode = 65535;

// What in a keymap text xkbcommon 1.5 (Debian 12's) cannot be given safely, or nothing: a key's
// body that opens with an empty element ("{ , [a] }") and an empty list ("vmods = []"), on
// which it crashes instead of refusing them, and a keycode past maxKeycode. A keymap that
// xkbcommon wrote itself, as a compositor's is, holds none of them, so a text with one is refused
// before xkbcommon reads it. Strings and comments (// and # to the line's end) are skipped.
const char* unsafeForXkbcommon(std::string_view text) {
    char last = 0, beforeLast = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '#' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
            const auto end = text.find('\n', i);
            if (end == std::string_view::npos) break;
            i = end;
            continue;
        }
        if (c == '"') {
            while (++i < text.size() && text[i] != '"')
                if (text[i] == '\\') ++i;
        } else if ((c == ',' && last == '{') || (c == ']' && last == '[')) {
            return "an empty element or list";
        } else if (c >= '0' && c <= '9' && last == '=' && beforeLast == '>') {
            // "<NAME> = 9": a keycode, decimal or hexadecimal as xkbcommon reads it.
            const bool hex = c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X');
            std::size_t at = hex ? i + 2 : i;
            unsigned long value = 0;
            for (; at < text.size(); ++at) {
                const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
                const int digit = d >= '0' && d <= '9' ? d - '0' : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10 : -1;
                if (digit < 0) break;
                value = value * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
                if (value > maxKeycode) return "a keycode past 65535";
            }
            i = at - 1;
        }
        beforeLast = last;
        last = c;
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<Keymap> Keymap::fromLayout(const std::string& layout, std::string* problem) {
    std::unique_ptr<Keymap> map(new Keymap());
    map->context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!map->context_) {
        if (problem) *problem = "xkbcommon made no context";
        return nullptr;
    }
    // What goes wrong is told through `problem`.
    xkb_context_set_log_level(map->context_, XKB_LOG_LEVEL_CRITICAL);
    // "fr(azerty)": the layout and its variant.
    std::string name = layout.empty() ? "us" : layout, variant;
    if (const auto open = name.find('('); open != std::string::npos && name.back() == ')') {
        variant = name.substr(open + 1, name.size() - open - 2);
        name.resize(open);
    }
    xkb_rule_names names{"evdev", "pc105", name.c_str(), variant.c_str(), ""};
    xkb_keymap* compiled = xkb_keymap_new_from_names(map->context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!compiled) {
        if (problem) *problem = "xkbcommon knows no keyboard layout " + layout;
        return nullptr;
    }
    char* text = xkb_keymap_get_as_string(compiled, XKB_KEYMAP_FORMAT_TEXT_V1);
    xkb_keymap_unref(compiled);
    if (!text) {
        if (problem) *problem = "xkbcommon could not write the keymap";
        return nullptr;
    }
    map->base_ = text;
    free(text);
    if (!map->compile(map->base_, problem)) return nullptr;
    return map;
}

std::unique_ptr<Keymap> Keymap::fromText(const std::string& text, std::string* problem) {
    // The text from outside is checked once here; what the map compiles later is this text with
    // spare lines of its own making.
    if (const char* unsafe = unsafeForXkbcommon(text)) {
        if (problem) *problem = std::string("the keymap holds ") + unsafe + ", which xkbcommon cannot read safely";
        return nullptr;
    }
    std::unique_ptr<Keymap> map(new Keymap());
    map->context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!map->context_) {
        if (problem) *problem = "xkbcommon made no context";
        return nullptr;
    }
    xkb_context_set_log_level(map->context_, XKB_LOG_LEVEL_CRITICAL);
    map->base_ = text;
    if (!map->compile(text, problem)) return nullptr;
    return map;
}

Keymap::~Keymap() {
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
}

bool Keymap::compile(const std::string& text, std::string* problem) {
    xkb_keymap* compiled =
        xkb_keymap_new_from_string(context_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!compiled) {
        if (problem) *problem = "xkbcommon could not read the keymap";
        return false;
    }
    if (state_) xkb_state_unref(state_);
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = compiled;
    state_ = xkb_state_new(keymap_);
    for (const unsigned held : down_) xkb_state_update_key(state_, held, XKB_KEY_DOWN);
    text_ = text;
    index();
    return true;
}

void Keymap::index() {
    const xkb_keycode_t first = xkb_keymap_min_keycode(keymap_), last = xkb_keymap_max_keycode(keymap_);
    // Which modifier bit each modifier key sets.
    std::map<xkb_mod_mask_t, unsigned> modifierKey;
    for (xkb_keycode_t code = first; code <= last; ++code) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_num_layouts_for_key(keymap_, code) == 0 ||
            xkb_keymap_key_get_syms_by_level(keymap_, code, 0, 0, &syms) != 1)
            continue;
        if (std::find(std::begin(modifierKeys), std::end(modifierKeys), syms[0]) == std::end(modifierKeys)) continue;
        xkb_state* probe = xkb_state_new(keymap_);
        xkb_state_update_key(probe, code, XKB_KEY_DOWN);
        const xkb_mod_mask_t mask = xkb_state_serialize_mods(probe, XKB_STATE_MODS_DEPRESSED);
        xkb_state_unref(probe);
        if (std::popcount(mask) == 1) modifierKey.emplace(mask, code);
    }
    places_.clear();
    if (spareCodes_.empty()) {
        for (xkb_keycode_t code = first; code <= last && code <= 255; ++code)
            if (code >= 8 && xkb_keymap_num_layouts_for_key(keymap_, code) == 0 && xkb_keymap_key_get_name(keymap_, code))
                spareCodes_.push_back(code);
        // The highest first: the low ones are where real keyboards' keys would be.
        std::reverse(spareCodes_.begin(), spareCodes_.end());
        if (spareCodes_.size() > maxSpares) spareCodes_.resize(maxSpares);
    }
    std::map<xkb_keysym_t, Place> best;
    for (xkb_keycode_t code = first; code <= last && code <= 255; ++code) {
        if (code < 8 || xkb_keymap_num_layouts_for_key(keymap_, code) == 0) continue;
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_, code, 0);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap_, code, 0, level, &syms) != 1) continue;
            xkb_mod_mask_t masks[16];
            const std::size_t count = xkb_keymap_key_get_mods_for_level(keymap_, code, 0, level, masks, 16);
            for (std::size_t i = 0; i < count; ++i) {
                Place place{code, {}};
                bool reachable = true;
                for (xkb_mod_mask_t rest = masks[i]; rest; rest &= rest - 1) {
                    const xkb_mod_mask_t bit = rest & (~rest + 1);
                    const auto key = modifierKey.find(bit);
                    if (key == modifierKey.end()) {
                        reachable = false;  // a lock (Caps, Num) or a modifier without a key
                        break;
                    }
                    place.modifiers.push_back(key->second);
                }
                if (!reachable) continue;
                const auto known = best.find(syms[0]);
                if (known == best.end() || known->second.modifiers.size() > place.modifiers.size())
                    best[syms[0]] = std::move(place);
            }
        }
    }
    for (auto& [keysym, place] : best) places_.push_back({keysym, std::move(place)});
}

std::optional<Keymap::Place> Keymap::find(std::uint32_t keysym) const {
    const auto it = std::lower_bound(places_.begin(), places_.end(), keysym,
                                     [](const Entry& e, std::uint32_t k) { return e.keysym < k; });
    if (it == places_.end() || it->keysym != keysym) return std::nullopt;
    return it->place;
}

std::optional<unsigned> Keymap::bindSpare(std::uint32_t keysym) {
    if (spareCodes_.empty()) return std::nullopt;
    char name[64];
    if (xkb_keysym_get_name(keysym, name, sizeof name) <= 0) return std::nullopt;
    const auto spares = spares_;
    const auto previous = text_;
    unsigned code = 0;
    if (spares_.size() < spareCodes_.size()) {
        code = spareCodes_[spares_.size()];
    } else {
        auto oldest = std::min_element(spares_.begin(), spares_.end(),
                                       [](const Spare& a, const Spare& b) { return a.bound < b.bound; });
        code = oldest->keycode;
        spares_.erase(oldest);
    }
    spares_.push_back({code, keysym, ++bindings_});
    // The bindings go at the end of the symbols section.
    std::string lines;
    for (const auto& spare : spares_) {
        char symbol[64];
        xkb_keysym_get_name(spare.keysym, symbol, sizeof symbol);
        lines += "\tkey <" + std::string(xkb_keymap_key_get_name(keymap_, spare.keycode)) + "> { [ " + symbol + " ] };\n";
    }
    const auto section = base_.find("xkb_symbols");
    const auto end = section == std::string::npos ? section : base_.find("\n};", section);
    // Bound only when the key now types the character on its own: in a map whose key types put a
    // one-symbol key's character on a level the key alone does not reach, the line compiles and
    // the key types nothing.
    const auto typed = [&] {
        const auto place = find(keysym);
        return place && place->keycode == code && place->modifiers.empty();
    };
    if (end == std::string::npos || !compile(base_.substr(0, end + 1) + lines + base_.substr(end + 1), nullptr) ||
        !typed()) {
        if (text_ != previous) compile(previous, nullptr);
        spares_ = spares;
        return std::nullopt;
    }
    return code;
}

void Keymap::releaseSpares() {
    if (spares_.empty()) return;
    spares_.clear();
    compile(base_, nullptr);
}

Keymap::Modifiers Keymap::press(unsigned keycode, bool down) {
    const auto held = std::find(down_.begin(), down_.end(), keycode);
    if (down && held == down_.end()) down_.push_back(keycode);
    if (!down && held != down_.end()) down_.erase(held);
    xkb_state_update_key(state_, keycode, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    return modifiers();
}

Keymap::Modifiers Keymap::modifiers() const {
    return {xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED), xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
            xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE)};
}

}  // namespace qm::platform_wayland
