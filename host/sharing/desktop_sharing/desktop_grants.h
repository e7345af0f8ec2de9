// What desktop sharing keeps across launches, as stored text: the remembered computers (one grant
// object per viewer key, every key required) and the linked computers' viewer identities (text to
// text). Reading is all or nothing: one bad entry makes the whole value unreadable. Plain values;
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qm::host::desktop {

// A remembered computer: it may see `displays` (and control this computer when `control` is set)
// without a question.
struct Grant {
    std::string name;
    std::string peer;  // the viewer's key in Base64
    bool control = false;
    std::set<std::uint32_t> displays;
    friend bool operator==(const Grant&, const Grant&) = default;
};

using Grants = std::map<std::string, Grant>;
using LinkedKeys = std::map<std::string, std::string>;

// JSON: an object of grant objects under their peer texts, each with exactly "name", "peer",
// "control" and "displays" (an array of numbers). Texts that are not valid UTF-8 are written with
// replacement characters, so encoding never fails.
std::string encodeGrants(const Grants& grants);
std::optional<Grants> decodeGrants(std::string_view text);

// JSON: an object whose every value is text.
std::string encodeLinkedKeys(const LinkedKeys& keys);
std::optional<LinkedKeys> decodeLinkedKeys(std::string_view text);

// An offer token: exactly 64 bytes, each a hexadecimal digit.
bool isOfferToken(std::string_view token);

}  // namespace qm::host::desktop
