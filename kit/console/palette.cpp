#include "kit/console/palette.h"

#include "kit/text/text_rules.h"

#include <algorithm>
#include <unordered_set>

namespace qm::console {

namespace {

using Characters = std::vector<std::string>;

Characters charactersOf(std::string_view text) {
    return text::characters(text::repairedUtf8(text)).value_or(Characters{});
}

char32_t firstScalar(const std::string& character) {
    const auto points = text::codePoints(character);
    return points && !points->empty() ? points->front() : 0;
}

bool isLetterCharacter(const std::string& c) { return text::isLetter(firstScalar(c)); }
bool isUpperCharacter(const std::string& c) { return text::isUppercase(firstScalar(c)); }
bool isLowerCharacter(const std::string& c) { return text::isLowercase(firstScalar(c)); }

std::string joined(const Characters& chars) {
    std::string out;
    for (const auto& c : chars) out += c;
    return out;
}

std::string trimmedBlanks(std::string_view query) {
    const auto chars = charactersOf(query);
    std::size_t first = 0;
    std::size_t last = chars.size();
    while (first < last && text::isBlank(firstScalar(chars[first]))) ++first;
    while (last > first && text::isBlank(firstScalar(chars[last - 1]))) --last;
    return joined(Characters(chars.begin() + static_cast<std::ptrdiff_t>(first),
                             chars.begin() + static_cast<std::ptrdiff_t>(last)));
}

const PaletteItem* firstWithId(const std::vector<PaletteItem>& items, const std::string& id) {
    for (const auto& item : items)
        if (item.id == id) return &item;
    return nullptr;
}

}  // namespace

std::optional<PaletteItem::Kind> PaletteItem::kindNamed(std::string_view raw) {
    return coding::enumFromName<Kind>(raw);
}

const std::array<PaletteItem::Kind, 5>& PaletteItem::allKinds() {
    static constexpr std::array<Kind, 5> kinds{Kind::app, Kind::menu, Kind::action, Kind::snippet, Kind::shortcut};
    return kinds;
}

std::optional<std::int64_t> FuzzyMatcher::score(std::string_view query, std::string_view candidate) {
    Characters needle;
    for (auto& c : charactersOf(text::lowercased(query)))
        if (!text::isWhitespace(firstScalar(c))) needle.push_back(std::move(c));
    if (needle.empty()) return 0;

    const Characters lower = charactersOf(text::lowercased(candidate));
    const Characters original = charactersOf(candidate);
    if (lower.size() != original.size()) {
        // Lower-casing changed the character count, so positions cannot be compared: a plain
        // substring test is all that is left.
        return joined(lower).find(joined(needle)) != std::string::npos ? std::optional<std::int64_t>(1)
                                                                           : std::nullopt;
    }

    std::int64_t sum = 0;
    std::optional<std::size_t> previous;
    std::size_t from = 0;
    for (const auto& n : needle) {
        std::size_t j = from;
        while (j < lower.size() && lower[j] != n) ++j;
        if (j == lower.size()) return std::nullopt;
        const bool wordStart = j == 0 || !isLetterCharacter(original[j - 1]) ||
                               (isUpperCharacter(original[j]) && isLowerCharacter(original[j - 1]));
        sum += wordStart ? 9 : 1;
        if (previous && j == *previous + 1) sum += 5;
        if (j == 0) sum += 6;
        previous = j;
        from = j + 1;
    }
    sum -= static_cast<std::int64_t>(lower.size() / 4);
    if (lower.size() >= needle.size() && std::equal(needle.begin(), needle.end(), lower.begin())) sum += 10;
    return sum;
}

std::vector<PaletteItem> PaletteRanker::rank(std::string_view query, const std::vector<PaletteItem>& items,
                                             const std::vector<std::string>& favorites,
                                             const std::vector<std::string>& recents, std::size_t limit) {
    const std::string q = trimmedBlanks(query);
    std::vector<PaletteItem> out;
    if (q.empty()) {
        std::unordered_set<std::string> chosen;
        for (const auto& id : favorites)
            if (const auto* item = firstWithId(items, id)) {
                out.push_back(*item);
                chosen.insert(id);
            }
        for (const auto& id : recents) {
            if (std::find(favorites.begin(), favorites.end(), id) != favorites.end()) continue;
            if (const auto* item = firstWithId(items, id)) {
                out.push_back(*item);
                chosen.insert(id);
            }
        }
        for (const auto& item : items)
            if (!chosen.contains(item.id)) out.push_back(item);
        if (out.size() > limit) out.resize(limit);
        return out;
    }

    struct Scored {
        std::int64_t score;
        std::size_t titleLength;
        const PaletteItem* item;
    };
    std::vector<Scored> scored;
    for (const auto& item : items) {
        const auto t = FuzzyMatcher::score(q, item.title);
        std::optional<std::int64_t> s;
        if (!item.subtitle.empty())
            if (const auto sub = FuzzyMatcher::score(q, item.subtitle)) s = *sub / 2;  // truncates toward zero
        if (!t && !s) continue;
        std::int64_t score = std::max(t.value_or(INT64_MIN), s.value_or(INT64_MIN));
        if (std::find(favorites.begin(), favorites.end(), item.id) != favorites.end()) score += 15;
        const auto recent = std::find(recents.begin(), recents.end(), item.id);
        if (recent != recents.end())
            score += std::max<std::int64_t>(10 - static_cast<std::int64_t>(recent - recents.begin()), 1);
        scored.push_back({score, charactersOf(item.title).size(), &item});
    }
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.titleLength < b.titleLength;
    });
    for (const auto& s : scored) {
        if (out.size() >= limit) break;
        out.push_back(*s.item);
    }
    return out;
}

}  // namespace qm::console

std::size_t std::hash<qm::console::PaletteItem>::operator()(const qm::console::PaletteItem& item) const {
    std::size_t seed = 0;
    qm::coding::hashCombine(seed, std::hash<std::string>{}(item.id));
    qm::coding::hashCombine(seed, std::hash<std::string>{}(item.title));
    qm::coding::hashCombine(seed, std::hash<std::string>{}(item.subtitle));
    qm::coding::hashCombine(seed, std::hash<std::string_view>{}(qm::coding::enumName(item.kind)));
    return seed;
}
