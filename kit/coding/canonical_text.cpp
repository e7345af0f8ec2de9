// Canonical equivalence of texts, and a hash that agrees with it, through ICU's NFD normaliser.
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "kit/coding/json_coding.h"

namespace qm::coding {

namespace {
bool isAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}
}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Pure ASCII texts have exactly one normal form.
    if (isAscii(a) && isAscii(b)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return false;
    icu::UnicodeString ua = nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size()))), status);
    icu::UnicodeString ub = nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size()))), status);
    if (U_FAILURE(status)) return false;
    return ua == ub;
}

std::size_t canonicalHash(std::string_view text) {
    if (isAscii(text)) return std::hash<std::string_view>{}(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return std::hash<std::string_view>{}(text);
    icu::UnicodeString normal = nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), status);
    std::string utf8;
    normal.toUTF8String(utf8);
    return std::hash<std::string>{}(utf8);
}

}  // namespace qm::coding
