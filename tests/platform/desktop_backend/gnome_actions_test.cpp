// GNOME's shortcuts as GSettings keeps them, read into the keys pressed for them.
#include <gtest/gtest.h>

#include "platform/desktop_backend/gnome_actions.h"

namespace qm::test {
namespace {

using platform_desktop::acceleratorKeysyms;
using Keys = std::vector<std::uint32_t>;

constexpr std::uint32_t shift = 0xffe1, control = 0xffe3, alt = 0xffe9, super = 0xffeb;

TEST(GnomeShortcuts, AcceleratorsBecomeTheModifiersThenTheKey) {
    const struct {
        const char* accelerator;
        std::optional<Keys> keys;
    } cases[] = {
        {"<Alt>F4", Keys{alt, 0xffc1}},
        {"<Super>Page_Down", Keys{super, 0xff56}},
        {"<Control><Alt>Right", Keys{control, alt, 0xff53}},
        {"<Primary><Shift>q", Keys{control, shift, 'q'}},
        {"<super>h", Keys{super, 'h'}},            // any case
        {"<Ctrl><Control>a", Keys{control, 'a'}},  // a modifier written twice is one key
        {"Print", Keys{0xff61}},
        {"XF86AudioMute", Keys{0x1008ff12}},
        // Nothing to press: unset, turned off, mutter's own name for the key above Tab, a
        // modifier no keyboard here has, no key, a name that is no key, a bracket left open.
        {"", std::nullopt},
        {"disabled", std::nullopt},
        {"<Super>Above_Tab", std::nullopt},
        {"<Hyper>a", std::nullopt},
        {"<Super>", std::nullopt},
        {"<Super>NoSuchKey", std::nullopt},
        {"<Super", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(acceleratorKeysyms(c.accelerator), c.keys) << c.accelerator;
}

}  // namespace
}  // namespace qm::test
