#include "kit/console/palette.h"

#include <gtest/gtest.h>

namespace qm::console {
namespace {

TEST(FuzzyMatcher, Scores) {
    const std::tuple<const char*, const char*, std::optional<std::int64_t>> cases[] = {
        {"s", "Safari", 24},
        {"sf", "Safari", 15},
        {"saf", "Safari", 36},
        {"safari", "Safari", 54},
        {"SAFARI", "Safari", 54},
        {"mc", "Mission Control", 21},
        {"ms", "Mission Control", 13},
        {"ab", "AB", 31},
        {"ss", "ScreenShot", 22},
        {"ss", "Screenshot", 14},
        {"sys set", "System Settings", 45},
        {"x", "Safari", std::nullopt},
        {"", "Safari", 0},
        {"  \t", "Safari", 0},
        {"s", "Messages", -1},
        {"s", "", std::nullopt},
        // Lower-casing "İ" gives "i" with a combining dot: one character, which is not "i".
        {"i", "\xC4\xB0stanbul", std::nullopt},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", 37},
    };
    for (const auto& [query, candidate, expected] : cases)
        EXPECT_EQ(FuzzyMatcher::score(query, candidate), expected) << query << " / " << candidate;
}

class PaletteRanking : public ::testing::Test {
protected:
    static PaletteItem item(std::string id, std::string title, std::string subtitle = "") {
        return {std::move(id), std::move(title), std::move(subtitle), PaletteItem::Kind::app};
    }
    std::vector<PaletteItem> items{item("a", "Safari"), item("b", "Messages"), item("c", "Screenshot"),
                                   item("d", "Notes", "Shared folder"), item("e", "Maps")};

    std::string ids(const std::vector<PaletteItem>& ranked) {
        std::string out;
        for (const auto& i : ranked) out += i.id;
        return out;
    }
    std::string rank(std::string_view query, std::vector<std::string> favorites, std::vector<std::string> recents,
                     std::size_t limit = 100) {
        return ids(PaletteRanker::rank(query, items, favorites, recents, limit));
    }
};

TEST_F(PaletteRanking, ByScoreWithFavouritesAndRecents) {
    EXPECT_EQ(rank("s", {}, {}), "acdeb");
    EXPECT_EQ(rank("s", {"b"}, {}), "acbde");
    EXPECT_EQ(rank("s", {}, {"c", "a", "c"}), "acdeb");  // 33 each: the shorter title first
    EXPECT_EQ(rank("  s\t", {}, {}), "acdeb");
    EXPECT_EQ(rank("s", {}, {}, 2), "ac");
    EXPECT_EQ(rank("s", {}, {}, 0), "");
    EXPECT_EQ(rank("zzz", {"a"}, {"a"}), "");
}

TEST_F(PaletteRanking, RecentsCountDownToOne) {
    std::vector<PaletteItem> many;
    std::vector<std::string> recents;
    for (int i = 0; i < 12; ++i) {
        many.push_back(item("r" + std::to_string(i), "Same"));
        recents.push_back("r" + std::to_string(i));
    }
    many.push_back(item("plain", "Same"));
    // Every title scores the same: the order is the recent bonus, then the list order for the
    // tenth and later recents (all +1), then the item without a bonus.
    const auto ranked = PaletteRanker::rank("s", many, {}, recents, 100);
    ASSERT_EQ(ranked.size(), 13u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(ranked[i].id, "r" + std::to_string(i));
    EXPECT_EQ(ranked[12].id, "plain");
}

TEST_F(PaletteRanking, EmptyQueryListsFavouritesRecentsThenTheRest) {
    EXPECT_EQ(rank("", {"d", "zz", "b"}, {"b", "e", "a"}), "dbeac");
    EXPECT_EQ(rank(" ", {"d"}, {"e", "e"}, 3), "dee");
    EXPECT_EQ(rank("", {}, {}), "abcde");
    EXPECT_EQ(rank("", {}, {}, 0), "");
}

TEST(PaletteItemKind, RawValues) {
    for (auto kind : PaletteItem::allKinds()) EXPECT_EQ(PaletteItem::kindNamed(coding::enumName(kind)), kind);
    EXPECT_FALSE(PaletteItem::kindNamed("App"));
    EXPECT_EQ(PaletteItem::allKinds().size(), 5u);
}

}  // namespace
}  // namespace qm::console
