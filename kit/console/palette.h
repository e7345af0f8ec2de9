// The command palette's search: one field over everything a client can do on a Mac. FuzzyMatcher
// scores how well a typed query matches a text; PaletteRanker orders the entries for a query and
// raises the user's favourites and recently used entries. Pure functions over values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/json_coding.h"

namespace qm::console {

struct PaletteItem {
    enum class Kind { app, menu, action, snippet, shortcut };

    std::string id;        // favourites and recents name items by it
    std::string title;     // the main line, shown and matched
    std::string subtitle;  // matched at half weight; may be empty
    Kind kind = Kind::app; // plays no part in ranking

    static std::optional<Kind> kindNamed(std::string_view rawValue);
    static const std::array<Kind, 5>& allKinds();

    friend bool operator==(const PaletteItem&, const PaletteItem&) = default;
};

struct FuzzyMatcher {
    // Subsequence match of the query's characters (case ignored, blanks in the query ignored) in
    // the candidate, with points for word starts, camel-case humps, runs and the first position,
    // less a quarter of the candidate's length, plus 10 when the candidate starts with the query.
    // Nothing when the query does not match; 0 for a blank query. Scores may be 0 or negative.
    static std::optional<std::int64_t> score(std::string_view query, std::string_view candidate);
};

struct PaletteRanker {
    // `recents` most recent first. An empty query (blanks aside) lists favourites, then recents
    // that are no favourites, then the rest, in the given orders; otherwise matching items by
    // score, highest first, the shorter title first on equal scores, stable otherwise.
    static std::vector<PaletteItem> rank(std::string_view query, const std::vector<PaletteItem>& items,
                                         const std::vector<std::string>& favorites,
                                         const std::vector<std::string>& recents, std::size_t limit);
};

}  // namespace qm::console

namespace qm::coding {
template <>
struct EnumNames<console::PaletteItem::Kind> {
    static constexpr std::array<std::string_view, 5> names{"app", "menu", "action", "snippet", "shortcut"};
};
}  // namespace qm::coding

template <>
struct std::hash<qm::console::PaletteItem> {
    std::size_t operator()(const qm::console::PaletteItem& item) const;
};
