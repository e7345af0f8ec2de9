#include "kit/input/keystroke_plan.h"

#include "kit/input/keyboard_layout.h"
#include "kit/text/text_rules.h"

namespace qm::input {

namespace {

bool isOneCharacter(std::string_view s) {
    auto chars = text::characters(s);
    return chars && chars->size() == 1;
}

}  // namespace

const KeystrokePlan::Lookup& KeystrokePlan::usLookup() {
    static const Lookup table = [] {
        Lookup map;
        map.insert_or_assign(" ", Key{49, false});
        for (const auto& row : KeyboardLayout::ansiRows())
            for (const auto& key : row) {
                if (key.kind.tag != KeyDefinition::KindTag::character || !isOneCharacter(key.label)) continue;
                map.insert_or_assign(key.label, Key{key.keyCode, false});
                if (key.shiftedLabel && isOneCharacter(*key.shiftedLabel)) {
                    map.insert_or_assign(*key.shiftedLabel, Key{key.keyCode, true});
                } else if (key.label.size() == 1 && key.label[0] >= 'a' && key.label[0] <= 'z') {
                    map.insert_or_assign(std::string(1, static_cast<char>(key.label[0] - 'a' + 'A')),
                                         Key{key.keyCode, true});
                }
            }
        return map;
    }();
    return table;
}

std::vector<KeystrokePlan::Step> KeystrokePlan::steps(std::string_view text, const Lookup& lookup) {
    std::vector<Step> out;
    auto chars = text::characters(text);
    if (!chars) return out;
    out.reserve(chars->size());
    for (auto& c : *chars) {
        if (auto it = lookup.find(c); it != lookup.end())
            out.emplace_back(it->second);
        else
            out.emplace_back(Text{std::move(c)});
    }
    return out;
}

}  // namespace qm::input
