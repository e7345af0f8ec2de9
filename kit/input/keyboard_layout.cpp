#include "kit/input/keyboard_layout.h"

#include <algorithm>
#include <unordered_set>

namespace qm::input {

namespace {

using wire::KeyModifiers;

KeyDefinition chr(std::string label, std::uint16_t code, std::optional<std::string> shifted = std::nullopt) {
    return {std::move(label), std::move(shifted), code, KeyDefinition::Kind::character(), 1.0};
}
KeyDefinition special(std::string label, std::uint16_t code, double width = 1.0) {
    return {std::move(label), std::nullopt, code, KeyDefinition::Kind::special(), width};
}
KeyDefinition modifier(std::string label, std::uint16_t code, std::uint8_t bits, double width = 1.0) {
    return {std::move(label), std::nullopt, code, KeyDefinition::Kind::modifier(bits), width};
}

std::vector<std::vector<KeyDefinition>> buildAnsiRows() {
    return {
        {chr("`", 50, "~"), chr("1", 18, "!"), chr("2", 19, "@"), chr("3", 20, "#"), chr("4", 21, "$"),
         chr("5", 23, "%"), chr("6", 22, "^"), chr("7", 26, "&"), chr("8", 28, "*"), chr("9", 25, "("),
         chr("0", 29, ")"), chr("-", 27, "_"), chr("=", 24, "+"), special("\u232B", 51, 1.5)},
        {special("\u21E5", 48, 1.5), chr("q", 12), chr("w", 13), chr("e", 14), chr("r", 15), chr("t", 17),
         chr("y", 16), chr("u", 32), chr("i", 34), chr("o", 31), chr("p", 35), chr("[", 33, "{"),
         chr("]", 30, "}"), chr("\\", 42, "|")},
        {modifier("\u21EA", 57, KeyModifiers::capsLock, 1.75), chr("a", 0), chr("s", 1), chr("d", 2), chr("f", 3),
         chr("g", 5), chr("h", 4), chr("j", 38), chr("k", 40), chr("l", 37), chr(";", 41, ":"),
         chr("'", 39, "\""), special("\u21A9\uFE0E", 36, 1.75)},
        {modifier("\u21E7", 56, KeyModifiers::shift, 2.25), chr("z", 6), chr("x", 7), chr("c", 8), chr("v", 9),
         chr("b", 11), chr("n", 45), chr("m", 46), chr(",", 43, "<"), chr(".", 47, ">"), chr("/", 44, "?"),
         modifier("\u21E7", 60, KeyModifiers::shift, 2.25)},
        {modifier("fn", 63, KeyModifiers::function), modifier("\u2303", 59, KeyModifiers::control),
         modifier("\u2325", 58, KeyModifiers::option), modifier("\u2318", 55, KeyModifiers::command, 1.25),
         special("", 49, 5.0), modifier("\u2318", 54, KeyModifiers::command, 1.25),
         modifier("\u2325", 61, KeyModifiers::option), special("\u2190", 123), special("\u2191", 126),
         special("\u2193", 125), special("\u2192", 124)},
    };
}

std::vector<KeyDefinition> buildPcBottomRow() {
    return {modifier("fn", 63, KeyModifiers::function),
            modifier("ctrl", 59, KeyModifiers::control, 1.25),
            modifier("\u229E", PCKey::windows, KeyModifiers::windows),
            modifier("alt", 58, KeyModifiers::option),
            special("", 49, 5.0),
            modifier("alt", 61, KeyModifiers::option),
            modifier("ctrl", 62, KeyModifiers::control, 1.25),
            special("\u2190", 123),
            special("\u2191", 126),
            special("\u2193", 125),
            special("\u2192", 124)};
}

// Only for five-row layouts whose first rows hold at least 7, 6, 6 and 6 keys and whose last
// row holds the space bar; both built-in layouts do.
SplitRows split(const KeyRows& rows) {
    static constexpr std::size_t leftCounts[] = {7, 6, 6, 6};
    SplitRows out;
    for (std::size_t i = 0; i < 4 && i < rows.size(); ++i) {
        auto cut = std::min(leftCounts[i], rows[i].size());
        out.left.emplace_back(rows[i].begin(), rows[i].begin() + static_cast<std::ptrdiff_t>(cut));
        out.right.emplace_back(rows[i].begin() + static_cast<std::ptrdiff_t>(cut), rows[i].end());
    }
    if (rows.size() < 5) return out;
    const auto& last = rows[4];
    auto space = std::find_if(last.begin(), last.end(), [](const KeyDefinition& k) { return k.keyCode == 49; });
    std::vector<KeyDefinition> left(last.begin(), space);
    std::vector<KeyDefinition> right;
    if (space != last.end()) {
        auto half = *space;
        half.width = 2.5;
        left.push_back(half);
        right.push_back(special(" ", 49, 2.5));
        right.insert(right.end(), space + 1, last.end());
    }
    out.left.push_back(std::move(left));
    out.right.push_back(std::move(right));
    return out;
}

}  // namespace

const KeyRows& KeyboardLayout::ansiRows() {
    static const auto rows = buildAnsiRows();
    return rows;
}

const std::vector<KeyDefinition>& KeyboardLayout::pcBottomRow() {
    static const auto row = buildPcBottomRow();
    return row;
}

KeyRows KeyboardLayout::rows(HostPlatform platform) {
    KeyRows rows = ansiRows();
    if (platform == HostPlatform::windows) rows.back() = pcBottomRow();
    return rows;
}

const std::vector<KeyDefinition>& KeyboardLayout::allKeys() {
    static const auto keys = [] {
        std::vector<KeyDefinition> all;
        std::unordered_set<std::string> ids;
        for (const auto& row : ansiRows())
            for (const auto& key : row)
                if (ids.insert(key.id()).second) all.push_back(key);
        for (const auto& key : pcBottomRow())
            if (ids.insert(key.id()).second) all.push_back(key);
        return all;
    }();
    return keys;
}

const SplitRows& KeyboardLayout::splitRows() {
    static const auto halves = split(ansiRows());
    return halves;
}

SplitRows KeyboardLayout::splitRows(HostPlatform platform) {
    if (platform == HostPlatform::mac) return splitRows();
    return split(rows(platform));
}

const std::unordered_map<std::uint16_t, KeyDefinition>& ansiKeysByCharacter() {
    static const auto table = [] {
        std::unordered_map<std::uint16_t, KeyDefinition> map;
        for (const auto& row : KeyboardLayout::ansiRows())
            for (const auto& key : row)
                if (key.kind.tag == KeyDefinition::KindTag::character) map.insert_or_assign(key.keyCode, key);
        return map;
    }();
    return table;
}

}  // namespace qm::input
