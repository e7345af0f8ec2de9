// The letter case of the host's windows, as both desktops' guidelines have it for a Qt program:
// buttons, menu rows and tabs in title case ("Change Access Expiry"), check boxes and radio
// buttons in sentence case ("This is one of my own devices"). The window tests judge every control
// a window reports with these.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

// The words of `text` split at blanks, each without the marks before its first letter or digit
// (quotes, "‹", "(").
inline std::vector<std::string_view> caseWords(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find(' ', at), text.size());
        auto word = text.substr(at, end - at);
        while (!word.empty() && !std::isalnum(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
        if (!word.empty()) out.push_back(word);
        at = end + 1;
    }
    return out;
}

// Articles, coordinating conjunctions and prepositions of up to three letters.
inline bool minorWord(std::string_view word) {
    std::string lower(word);
    while (!lower.empty() && !std::isalpha(static_cast<unsigned char>(lower.back()))) lower.pop_back();
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr std::array<std::string_view, 21> minor{"a",  "an", "the", "and", "but", "or",  "nor",
                                                            "for", "so", "yet", "as", "at",  "by",  "in",
                                                            "of", "off", "on", "per", "to",  "up",  "via"};
    return std::find(minor.begin(), minor.end(), lower) != minor.end();
}

// Every word that starts with a letter starts with a capital, but the minor words inside the
// text, which may stand either way (a verb's particle is capitalised: "Turn Off"). A menu row's
// detail and key hint, after four blanks, are not its title.
inline bool inTitleCase(std::string_view text) {
    const auto words = caseWords(text.substr(0, text.find("    ")));
    for (std::size_t i = 0; i < words.size(); ++i) {
        const unsigned char first = static_cast<unsigned char>(words[i].front());
        if (!std::isalpha(first) || std::isupper(first)) continue;
        if (i > 0 && i + 1 < words.size() && minorWord(words[i])) continue;
        return false;
    }
    return true;
}

// The first word starts with a capital and no later word does, but names: a word in capitals
// throughout ("SSH", "VPN"), one of `names`, or the first word after a sentence's end or a colon.
inline bool inSentenceCase(std::string_view text, const std::vector<std::string_view>& names) {
    const auto words = caseWords(text);
    bool opening = true;
    for (const auto word : words) {
        const unsigned char first = static_cast<unsigned char>(word.front());
        if (std::isalpha(first)) {
            const bool capitals = std::none_of(word.begin(), word.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)); });
            const bool named = std::any_of(names.begin(), names.end(), [&](std::string_view name) { return word.rfind(name, 0) == 0; });
            if (opening ? !std::isupper(first) : std::isupper(first) && !capitals && !named) return false;
        }
        const char last = word.back();
        opening = last == '.' || last == ':' || last == '?' || last == '!';
    }
    return true;
}

}  // namespace qm::test
