/*
 * Keeps the built-in deck themes in one table and answers the accessors and the id search from it.
 * Both hand out references into that static table, not copies. The accessors pick entries by
 * position, so they depend on the table's order.
 */
#include "kit/input/deck_theme.h"

namespace qm::input {

namespace {

// Colours go in by position: bezel, deck, key, key label, trackpad, accent. Two swapped values
// would still compile.
Theme make(std::string id, std::string name, Theme::Mood mood, std::array<std::uint32_t, 6> colours, double radius) {
    return {std::move(id),          std::move(name),        mood,
            ThemeColor(colours[0]), ThemeColor(colours[1]), ThemeColor(colours[2]),
            ThemeColor(colours[3]), ThemeColor(colours[4]), ThemeColor(colours[5]),
            radius};
}

}  // namespace

const std::vector<Theme>& Theme::all() {
    static const std::vector<Theme> themes{
        make("midnight", "Midnight", Mood::practical, {0x0B0D12, 0x1A1D24, 0x2A2E37, 0xE6E8EE, 0x23262E, 0x5B8CFF}, 6),
        make("starfield", "Starfield", Mood::space, {0x05060F, 0x10122B, 0x1D2048, 0xCFD6FF, 0x171A3A, 0x9D7BFF}, 8),
        make("deep-space", "Deep Space", Mood::space, {0x000000, 0x0A1A1F, 0x12303A, 0x7FF5E0, 0x0E252D, 0x2EE6C5}, 4),
        make("retro-terminal", "Retro Terminal", Mood::retro,
             {0x1B1A17, 0x2B2924, 0x3A372F, 0x5CFF7A, 0x34312A, 0x5CFF7A}, 2),
        make("beige-89", "Beige '89", Mood::retro, {0xD8CFBC, 0xCFC5AF, 0xEAE3D2, 0x4A4438, 0xC3B9A2, 0xC4572E}, 3),
    };
    return themes;
}

// These indexes follow the order in all(); inserting a theme before the end shifts the later ones.
const Theme& Theme::midnight() { return all()[0]; }
const Theme& Theme::starfield() { return all()[1]; }
const Theme& Theme::deepSpace() { return all()[2]; }
const Theme& Theme::retroTerminal() { return all()[3]; }
const Theme& Theme::beige89() { return all()[4]; }

const Theme& Theme::named(std::string_view id) {
    // The match is case-sensitive: "starfield" is found, "Starfield" falls through to midnight.
    for (const auto& theme : all())
        if (theme.id == id) return theme;
    return midnight();
}

std::optional<Theme::Mood> Theme::moodNamed(std::string_view raw) { return coding::enumFromName<Mood>(raw); }

}  // namespace qm::input
