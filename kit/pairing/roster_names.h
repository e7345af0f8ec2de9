// Device names as the roster orders and compares them (lower-cased, canonically composed, by
// code point) and as this device cleans its own name before putting it on a roster. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qm::pairing {

// The text the members order compares: the name lower-cased, then canonically composed.
std::u32string nameOrderKey(std::string_view name);
// Equal as Unicode text: canonically equivalent names are the same name.
bool sameName(std::string_view a, std::string_view b);

// A device name as the roster takes it: illegal and control characters dropped, trimmed, cut to
// 128 bytes on a character boundary, "Computer" when nothing is left. `changed` says whether the name
// had to be cleaned, `why` in a few words when it did.
struct CleanedName {
    std::string name;
    bool changed = false;
    std::string why;
};
CleanedName cleanedRosterName(std::string_view name, std::string_view fallback = "Computer");

}  // namespace qm::pairing
