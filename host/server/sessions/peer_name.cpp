/*
 * Turns names and key bytes from devices into text the host can show, log and store. Names are
 * stripped and then shortened, bytes become hexadecimal pairs, and code points are encoded as
 * UTF-8. The functions keep no state.
 */
#include "host/server/sessions/peer_name.h"

#include "kit/text/text_rules.h"
#include "platform/crypto/digests.h"


namespace qm::host::server {

namespace {

// The ranges choose one to four bytes. U+20AC takes the third branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::vector<std::string> hexPairs(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> pairs;
    pairs.reserve(bytes.size());
    for (const std::uint8_t& b : bytes) pairs.push_back(crypto::hex_lower({&b, 1}));
    return pairs;
}

std::string utf8Text(std::u32string_view points) {
    std::string out;
    // A lower bound: code points from U+0080 up take more than one byte, and the string grows.
    out.reserve(points.size());
    for (char32_t c : points) appendUtf8(out, c);
    return out;
}

// Stripping comes before cutting, so removed characters don't use up the limit: 70 characters with
// 10 controls among them keep all 60 others.
std::string shownPeerName(std::string_view peerName) {
    // Bidi controls (U+202A-U+202E, U+2066-U+2069, marks) are format characters too.
    return text::prefixCharacters(text::withoutCharacters(peerName, text::isControlOrFormat), shownNameLimit);
}

}  // namespace qm::host::server
