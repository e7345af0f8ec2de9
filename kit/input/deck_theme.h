// The look of a remote-control deck: colours of its bezel, deck, keys, key labels, trackpad and
// accent, and the keys' corner radius; five built-in themes and a lookup by id. Stored as JSON.
// Plain values; the built-ins are made once on first use and shared read-only; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/json_coding.h"

namespace qm::input {

struct ThemeColor {
    std::uint32_t hex = 0;  // 0xRRGGBB; the top byte plays no part in the channels

    ThemeColor() = default;
    explicit ThemeColor(std::uint32_t value) : hex(value) {}

    double red() const { return ((hex >> 16) & 0xFF) / 255.0; }
    double green() const { return ((hex >> 8) & 0xFF) / 255.0; }
    double blue() const { return (hex & 0xFF) / 255.0; }

    static constexpr std::string_view codingName = "ThemeColor";
    static constexpr auto codingFields() {
        using Self = ThemeColor;
        return coding::fieldList(QM_FIELD("hex", hex));
    }
    QM_RECORD_EQUALITY(ThemeColor)
};

struct Theme {
    enum class Mood { practical, space, retro };

    std::string id;
    std::string name;
    Mood mood = Mood::practical;
    ThemeColor bezel;
    ThemeColor deck;
    ThemeColor key;
    ThemeColor keyLabel;
    ThemeColor trackpad;
    ThemeColor accent;
    double keyCornerRadius = 0;  // points

    static const Theme& midnight();
    static const Theme& starfield();
    static const Theme& deepSpace();
    static const Theme& retroTerminal();
    static const Theme& beige89();
    // The five built-in themes in that order.
    static const std::vector<Theme>& all();
    // The built-in theme whose id is exactly `id`; midnight for any other text.
    static const Theme& named(std::string_view id);
    // The mood whose raw text is exactly `rawValue`, or nothing.
    static std::optional<Mood> moodNamed(std::string_view rawValue);

    static constexpr std::string_view codingName = "Theme";
    static constexpr auto codingFields() {
        using Self = Theme;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("name", name), QM_FIELD("mood", mood),
                                 QM_FIELD("bezel", bezel), QM_FIELD("deck", deck), QM_FIELD("key", key),
                                 QM_FIELD("keyLabel", keyLabel), QM_FIELD("trackpad", trackpad),
                                 QM_FIELD("accent", accent), QM_FIELD("keyCornerRadius", keyCornerRadius));
    }
    QM_RECORD_EQUALITY(Theme)
};

}  // namespace qm::input

namespace qm::coding {
template <>
struct EnumNames<input::Theme::Mood> {
    static constexpr std::array<std::string_view, 3> names{"practical", "space", "retro"};
};
}  // namespace qm::coding
