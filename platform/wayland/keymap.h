// A keyboard's map of keys to characters, as xkbcommon reads it: for a virtual keyboard of ours,
// the evdev rules' map of a layout, whose keycodes are the X keycodes the host's input poster
// sends (evdev codes plus 8), with spare keycodes bound on demand to characters none of its keys
// types; for a compositor's own keyboard, the map it tells its clients. It finds the key and the
// modifiers that type a keysym, and follows the modifier state as keys go down and up.
// One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace qm::platform_wayland {

class Keymap {
public:
    // The map of `layout` ("us", "de", "fr(azerty)" ...) with the evdev rules.
    static std::unique_ptr<Keymap> fromLayout(const std::string& layout, std::string* problem = nullptr);
    // A map in xkbcommon's text form (a compositor's own).
    static std::unique_ptr<Keymap> fromText(const std::string& text, std::string* problem = nullptr);
    ~Keymap();
    Keymap(const Keymap&) = delete;
    Keymap& operator=(const Keymap&) = delete;

    // The map as a virtual keyboard uploads it, spare bindings included.
    const std::string& text() const { return text_; }

    struct Place {
        unsigned keycode = 0;            // X keycode
        std::vector<unsigned> modifiers;  // keycodes of the modifier keys held while it is pressed
    };
    // The key that types `keysym` on the first group, with the fewest modifiers; nothing when no
    // key (spare ones included) does.
    std::optional<Place> find(std::uint32_t keysym) const;
    // Binds a spare keycode to `keysym` (the text changes); the one least recently bound when all
    // are taken. Nothing when the map has no spare keycode at all.
    std::optional<unsigned> bindSpare(std::uint32_t keysym);
    // Whether spare keycodes hold bindings.
    bool hasSpareBindings() const { return !spares_.empty(); }
    // Gives back every spare keycode (the text changes back).
    void releaseSpares();

    struct Modifiers {
        std::uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
        friend bool operator==(const Modifiers&, const Modifiers&) = default;
    };
    // The modifier state after `keycode` went down or up.
    Modifiers press(unsigned keycode, bool down);
    Modifiers modifiers() const;

private:
    Keymap() = default;
    bool compile(const std::string& text, std::string* problem);
    void index();

    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    std::string base_;  // the text without spare bindings
    std::string text_;
    struct Spare {
        unsigned keycode;
        std::uint32_t keysym;
        std::uint64_t bound;
    };
    std::vector<unsigned> spareCodes_;  // keycodes with a name and no symbols
    std::vector<Spare> spares_;
    std::uint64_t bindings_ = 0;
    struct Entry {
        std::uint32_t keysym;
        Place place;
    };
    std::vector<Entry> places_;  // sorted by keysym
    std::vector<unsigned> down_;  // keys held, for the new state after a recompile
};

}  // namespace qm::platform_wayland
