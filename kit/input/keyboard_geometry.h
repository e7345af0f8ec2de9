// Where the keys of an on-screen keyboard lie inside a drawing area, and which key a touch hits,
// forgiving touches up to 12 points outside every key. Also the aspect ratios of the keyboard
// and trackpad surfaces. Pure functions; any thread.
#pragma once

#include <optional>
#include <vector>

#include "kit/input/geometry.h"
#include "kit/input/keyboard_layout.h"

namespace qm::input {

// A key placed on screen; y grows downward from the keyboard's top edge.
struct KeyFrame {
    KeyDefinition key;
    Rect rect;
    friend bool operator==(const KeyFrame&, const KeyFrame&) = default;
};

namespace KeyboardGeometry {
inline constexpr double aspectRatio = 2.9;
inline constexpr double hitTolerance = 12.0;

// Row by row, left to right; nothing for an empty area or no rows. Every row takes one slot of
// the height, an empty row too.
std::vector<KeyFrame> frames(const KeyRows& rows, Size area, double spacing);
// The first frame containing the point, else the nearest within 12 points (the earlier on a tie).
std::optional<KeyDefinition> keyAt(Point point, const std::vector<KeyFrame>& frames);
}  // namespace KeyboardGeometry

namespace TrackpadGeometry {
inline constexpr double aspectRatio = 1.6;
}

}  // namespace qm::input
