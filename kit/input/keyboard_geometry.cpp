/*
 * Lays rows of keys out as rectangles that fill the area, and finds the key for a touch by
 * searching those rectangles.
 */
#include "kit/input/keyboard_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm::input {

std::vector<KeyFrame> KeyboardGeometry::frames(const KeyRows& rows, Size area, double spacing) {
    std::vector<KeyFrame> out;
    if (!(area.width > 0) || !(area.height > 0) || rows.empty()) return out;
    auto n = static_cast<double>(rows.size());
    // Four rows in a height of 200 with spacing 8 share 200 less 24, so each is 44 high.
    double h = (area.height - (n - 1) * spacing) / n;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // Skipping also avoids dividing by zero units below.
        if (row.empty()) continue;
        double y = static_cast<double>(i) * (h + spacing);
        double units = 0;
        for (const auto& key : row) units += key.width;
        auto k = static_cast<double>(row.size());
        // Each row fills the full width by itself: key widths 1, 1 and 2 in 300 with spacing 10
        // give a unit of 70, so the keys are 70, 70 and 140 wide.
        double u = (area.width - (k - 1) * spacing) / units;
        double x = 0;
        for (const auto& key : row) {
            out.push_back({key, Rect{x, y, key.width * u, h}});
            x += key.width * u + spacing;
        }
    }
    return out;
}

std::optional<KeyDefinition> KeyboardGeometry::keyAt(Point p, const std::vector<KeyFrame>& frames) {
    for (const auto& f : frames)
        if (f.rect.contains(p)) return f.key;
    const KeyFrame* best = nullptr;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const auto& f : frames) {
        // Zero when the point lies within the key's span on this axis; a point 3 past the side and
        // 4 below is 5 away.
        double dx = std::max({f.rect.minX() - p.x, p.x - f.rect.maxX(), 0.0});
        double dy = std::max({f.rect.minY() - p.y, p.y - f.rect.maxY(), 0.0});
        double d = std::hypot(dx, dy);
        if (d < bestDistance) {
            bestDistance = d;
            best = &f;
        }
    }
    if (best && bestDistance <= hitTolerance) return best->key;
    return std::nullopt;
}

}  // namespace qm::input
