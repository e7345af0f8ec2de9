#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "daemon/hosts/hosts.h"

namespace quillmere_net::hosts {
namespace {

// Marks that join the character before them: combining marks, variation selectors, joiners,
// skin-tone modifiers and tag characters. A letter so decorated is not plain ASCII any more.
bool is_joining(UChar32 c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xFE00 && c <= 0xFE0F) ||
           c == 0x200C || c == 0x200D || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
}

bool is_ascii_alnum(UChar32 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string dns_label(std::string_view name) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    text.toLower(icu::Locale::getRoot());
    std::vector<UChar32> chars;
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        UChar32 c = text.char32At(i);
        if (c == 0x27 || c == 0x2019) continue;
        chars.push_back(c);
    }

    std::string label;
    auto dash = [&label] {
        if (label.empty() || label.back() != '-') label += '-';
    };
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (i + 1 < chars.size() && is_joining(chars[i + 1])) {
            while (i + 1 < chars.size() && is_joining(chars[i + 1])) ++i;
            dash();
        } else if (is_ascii_alnum(chars[i])) {
            label += static_cast<char>(chars[i]);
        } else {
            dash();
        }
    }
    std::size_t first = label.find_first_not_of('-');
    if (first == std::string::npos) return "device";
    label = label.substr(first, label.find_last_not_of('-') - first + 1);
    if (label.size() > 63) label.resize(63);
    return label;
}

}  // namespace quillmere_net::hosts
