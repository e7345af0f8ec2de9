// How the roster compares and cleans device names: lower-cased and canonically composed for the
// members order and for "the same name", and cleaned before this device puts its own name on a
// roster, since a name the roster refuses would make founding or publishing fail.
#include "kit/pairing/roster_names.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "kit/pairing/device_roster.h"
#include "kit/text/text_rules.h"

namespace qm::pairing {

namespace {

std::u32string composed(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    if (U_SUCCESS(status)) {
        icu::UnicodeString normal = nfc->normalize(text, status);
        if (U_SUCCESS(status)) text = normal;
    }
    std::u32string out;
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

void appendUtf8(std::string& out, char32_t c) {
    char buffer[4];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, 4, static_cast<UChar32>(c), error);
    if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

}  // namespace

std::u32string nameOrderKey(std::string_view name) { return composed(text::lowercased(name)); }

bool sameName(std::string_view a, std::string_view b) { return a == b || composed(a) == composed(b); }

CleanedName cleanedRosterName(std::string_view name, std::string_view fallback) {
    // Decode leniently: a byte that starts no valid sequence is dropped like an illegal character.
    std::vector<char32_t> kept;
    bool dropped = false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<int32_t>(name.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        const auto point = static_cast<char32_t>(c);
        if (c < 0 || text::isControlOrFormat(point) || text::isNoncharacter(point) ||
            text::isUnassignedInUnicode32(point)) {
            dropped = true;
            continue;
        }
        kept.push_back(point);
    }
    std::size_t first = 0, last = kept.size();
    while (first < last && text::isWhitespaceOrNewline(kept[first])) ++first;
    while (last > first && text::isWhitespaceOrNewline(kept[last - 1])) --last;
    const bool trimmed = first != 0 || last != kept.size();

    std::string out;
    bool cut = false;
    for (std::size_t i = first; i < last; ++i) {
        std::string one;
        appendUtf8(one, kept[i]);
        if (out.size() + one.size() > DeviceRoster::nameBytesLimit) {
            cut = true;
            break;
        }
        out += one;
    }
    if (cut) {
        // The cut may leave white space at the end.
        while (!out.empty()) {
            const auto points = text::codePoints(out);
            if (!points || points->empty() || !text::isWhitespaceOrNewline(points->back())) break;
            std::string shorter;
            for (std::size_t i = 0; i + 1 < points->size(); ++i) appendUtf8(shorter, (*points)[i]);
            out = std::move(shorter);
        }
    }

    CleanedName result;
    std::vector<std::string> why;
    if (dropped) why.emplace_back("dropped characters a device list cannot hold");
    if (trimmed) why.emplace_back("trimmed white space");
    if (cut) why.emplace_back("cut to 128 bytes");
    if (out.empty()) {
        out = std::string(fallback);
        why.emplace_back("nothing was left, so it is \"" + out + "\"");
    }
    result.changed = out != name;
    result.name = std::move(out);
    for (std::size_t i = 0; i < why.size(); ++i) result.why += (i ? ", " : "") + why[i];
    return result;
}

}  // namespace qm::pairing
