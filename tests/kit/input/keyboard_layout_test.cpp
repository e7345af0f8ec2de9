#include "kit/input/keyboard_geometry.h"
#include "kit/input/keyboard_layout.h"

#include <numeric>
#include <set>

#include <gtest/gtest.h>

namespace qm::input {
namespace {

double units(const std::vector<KeyDefinition>& row) {
    return std::accumulate(row.begin(), row.end(), 0.0, [](double s, const KeyDefinition& k) { return s + k.width; });
}

std::vector<std::string> labels(const std::vector<KeyDefinition>& row) {
    std::vector<std::string> out;
    for (const auto& k : row) out.push_back(k.label);
    return out;
}

TEST(KeyboardLayout, RowsOfBothPlatforms) {
    const auto& rows = KeyboardLayout::ansiRows();
    ASSERT_EQ(rows.size(), 5u);
    std::size_t count = 0;
    for (const auto& row : rows) count += row.size();
    EXPECT_EQ(count, 64u);
    // The four upper rows are 14.5 units wide; the bottom rows' keys as listed come to 15.5, and
    // every row is stretched to the full width when drawn.
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(units(rows[i]), 14.5) << i;
    EXPECT_DOUBLE_EQ(units(rows[4]), 15.5);
    EXPECT_DOUBLE_EQ(units(KeyboardLayout::pcBottomRow()), 15.5);
    for (const auto& f : KeyboardGeometry::frames(rows, {290, 100}, 2))
        if (f.key.keyCode == 124 || f.key.keyCode == 51 || f.key.keyCode == 42) { EXPECT_NEAR(f.rect.maxX(), 290, 1e-9); }
    EXPECT_EQ(KeyboardLayout::rows(HostPlatform::mac), rows);
    auto pc = KeyboardLayout::rows(HostPlatform::windows);
    EXPECT_EQ(pc.back(), KeyboardLayout::pcBottomRow());
    EXPECT_TRUE(std::equal(pc.begin(), pc.begin() + 4, rows.begin()));
    EXPECT_EQ(rows[2].back().label, "\u21A9\uFE0E");
    EXPECT_EQ(rows[4][4].id(), "49");
    EXPECT_EQ(rows[1][1].id(), "q12");
}

TEST(KeyboardLayout, AllKeysOnceEach) {
    const auto& all = KeyboardLayout::allKeys();
    EXPECT_EQ(all.size(), 69u);
    std::set<std::string> ids;
    for (const auto& k : all) EXPECT_TRUE(ids.insert(k.id()).second) << k.id();
    std::vector<std::string> added;
    for (auto it = all.begin() + 64; it != all.end(); ++it) added.push_back(it->id());
    EXPECT_EQ(added, (std::vector<std::string>{"ctrl59", "\u229E256", "alt58", "alt61", "ctrl62"}));
    EXPECT_EQ(all[65].kind, KeyDefinition::Kind::modifier(wire::KeyModifiers::windows));
}

TEST(KeyboardLayout, SplitHalves) {
    const auto& s = KeyboardLayout::splitRows();
    ASSERT_EQ(s.left.size(), 5u);
    ASSERT_EQ(s.right.size(), 5u);
    std::size_t wantLeft[] = {7, 6, 6, 6, 5};
    std::size_t wantRight[] = {7, 8, 7, 6, 7};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(s.left[i].size(), wantLeft[i]) << i;
        EXPECT_EQ(s.right[i].size(), wantRight[i]) << i;
    }
    EXPECT_EQ(s.left[0].back().label, "6");
    EXPECT_EQ(s.right[1].front().label, "y");
    EXPECT_EQ(s.left[4].back().id(), "49");
    EXPECT_EQ(s.left[4].back().width, 2.5);
    EXPECT_EQ(s.right[4].front().id(), " 49");
    EXPECT_EQ(s.right[4].front().width, 2.5);

    auto pc = KeyboardLayout::splitRows(HostPlatform::windows);
    EXPECT_EQ(labels(pc.left[4]), (std::vector<std::string>{"fn", "ctrl", "\u229E", "alt", ""}));
    EXPECT_EQ(labels(pc.right[4]),
              (std::vector<std::string>{" ", "alt", "ctrl", "\u2190", "\u2191", "\u2193", "\u2192"}));
    EXPECT_TRUE(std::equal(pc.left.begin(), pc.left.begin() + 4, s.left.begin()));
}

TEST(KeyboardGeometry, FramesFillTheArea) {
    EXPECT_TRUE(KeyboardGeometry::frames(KeyboardLayout::ansiRows(), {0, 100}, 0).empty());
    EXPECT_TRUE(KeyboardGeometry::frames(KeyboardLayout::ansiRows(), {100, -1}, 0).empty());
    EXPECT_TRUE(KeyboardGeometry::frames({}, {100, 100}, 0).empty());

    KeyRows one{{KeyboardLayout::ansiRows()[1][1]}};
    auto single = KeyboardGeometry::frames(one, {100, 40}, 4);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].rect, (Rect{0, 0, 100, 40}));

    auto frames = KeyboardGeometry::frames(KeyboardLayout::ansiRows(), {290, 100}, 0);
    ASSERT_EQ(frames.size(), 64u);
    EXPECT_EQ(frames[28].key.label, "\u21EA");  // first key of row 3
    EXPECT_DOUBLE_EQ(frames[28].rect.y, 40);
    EXPECT_DOUBLE_EQ(frames[29].rect.width, 20);
    EXPECT_DOUBLE_EQ(frames[29].rect.height, 20);

    // An empty row keeps its slot.
    KeyRows gap{{KeyboardLayout::ansiRows()[1][1]}, {}, {KeyboardLayout::ansiRows()[1][2]}};
    auto spaced = KeyboardGeometry::frames(gap, {90, 90}, 0);
    ASSERT_EQ(spaced.size(), 2u);
    EXPECT_DOUBLE_EQ(spaced[1].rect.y, 60);
}

TEST(KeyboardGeometry, HitTestForgivesTwelvePoints) {
    KeyRows rows{{KeyboardLayout::ansiRows()[1][1], KeyboardLayout::ansiRows()[1][2]}};
    auto frames = KeyboardGeometry::frames(rows, {104, 50}, 4);  // q: 0-50, w: 54-104
    auto at = [&](double x, double y) {
        auto k = KeyboardGeometry::keyAt({x, y}, frames);
        return k ? k->label : std::string("none");
    };
    EXPECT_EQ(at(0, 0), "q");      // the left/top edge is inside
    EXPECT_EQ(at(50, 25), "q");    // outside q's right edge, nearest q
    EXPECT_EQ(at(52, 25), "q");    // midway: the earlier key
    EXPECT_EQ(at(53, 25), "w");
    EXPECT_EQ(at(114, 25), "w");   // 10 points beyond the last key
    EXPECT_EQ(at(116, 25), "w");   // exactly 12
    EXPECT_EQ(at(117, 25), "none");
    EXPECT_EQ(at(25, 63), "none");  // 13 below
    EXPECT_EQ(at(25, -12), "q");
    EXPECT_FALSE(KeyboardGeometry::keyAt({1, 1}, {}));
}

}  // namespace
}  // namespace qm::input
