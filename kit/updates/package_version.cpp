/*
 * Checks and orders version texts without turning their digit runs into numbers, so long runs
 * cannot overflow. A version is split into epoch, upstream and revision, which are compared in
 * that order, the first difference deciding. Splitting trusts its input, so texts from outside
 * must pass validPackageVersion first.
 */
#include "kit/updates/package_version.h"

#include <cctype>
#include <cstdint>

namespace qm::updates {

namespace {

struct Parts {
    std::uint64_t epoch = 0;
    std::string_view upstream;
    std::string_view revision;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "1:2.0-rc-3" gives epoch 1, upstream "2.0-rc" and revision "3": the first colon and the last
// dash count. The views point into the caller's text.
Parts split(std::string_view version) {
    Parts out;
    if (const auto colon = version.find(':'); colon != std::string_view::npos) {
        for (char c : version.substr(0, colon)) out.epoch = out.epoch * 10 + static_cast<std::uint64_t>(c - '0');
        version.remove_prefix(colon + 1);
    }
    if (const auto dash = version.rfind('-'); dash != std::string_view::npos) {
        out.revision = version.substr(dash + 1);
        version = version.substr(0, dash);
    }
    out.upstream = version;
    return out;
}

// The weight of one character in the non-digit runs: "~" sorts before the end of the text,
// letters before every other sign.
int weight(char c) {
    // The end of the text weighs 0, like a digit, so "1.0~rc1" sorts before "1.0". Adding 256
    // lifts signs above letters: "+" is 299, "z" is 122.
    if (c == '~') return -1;
    if (isDigit(c)) return 0;
    if (isLetter(c)) return c;
    return c + 256;
}

// Alternates between non-digit and digit runs. For "1.10" and "1.9" the last runs first differ by
// '1' - '9', but the left one has a digit left over and is therefore the larger number.
int compareRuns(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        int difference = 0;
        while ((i < a.size() && !isDigit(a[i])) || (j < b.size() && !isDigit(b[j]))) {
            const int wa = i < a.size() ? weight(a[i]) : 0;
            const int wb = j < b.size() ? weight(b[j]) : 0;
            // Equal weights here are never 0, so both sides have a character and neither index
            // passes its end.
            if (wa != wb) return wa - wb;
            ++i;
            ++j;
        }
        while (i < a.size() && a[i] == '0') ++i;
        while (j < b.size() && b[j] == '0') ++j;
        while (i < a.size() && isDigit(a[i]) && j < b.size() && isDigit(b[j])) {
            // Only the first differing digit is kept; it counts if both runs prove equally long.
            // Leading zeros are already skipped, so "1.01" equals "1.1".
            if (!difference) difference = a[i] - b[j];
            ++i;
            ++j;
        }
        if (i < a.size() && isDigit(a[i])) return 1;
        if (j < b.size() && isDigit(b[j])) return -1;
        if (difference) return difference;
    }
    return 0;
}

bool validPart(std::string_view part, bool allowDash) {
    for (char c : part) {
        if (isDigit(c) || isLetter(c) || c == '.' || c == '+' || c == '~') continue;
        if (c == '-' && allowDash) continue;
        return false;
    }
    return true;
}

}  // namespace

bool validPackageVersion(std::string_view version) {
    if (version.empty() || version.size() > 128) return false;
    if (const auto colon = version.find(':'); colon != std::string_view::npos) {
        const auto epoch = version.substr(0, colon);
        // Nine digits at most, so split() cannot overflow the epoch.
        if (epoch.empty() || epoch.size() > 9) return false;
        for (char c : epoch)
            if (!isDigit(c)) return false;
        version.remove_prefix(colon + 1);
    }
    const auto dash = version.rfind('-');
    const auto upstream = dash == std::string_view::npos ? version : version.substr(0, dash);
    if (dash != std::string_view::npos) {
        const auto revision = version.substr(dash + 1);
        if (revision.empty() || !validPart(revision, false)) return false;
    }
    return !upstream.empty() && isDigit(upstream.front()) && validPart(upstream, dash != std::string_view::npos);
}

int comparePackageVersions(std::string_view a, std::string_view b) {
    const Parts x = split(a);
    const Parts y = split(b);
    // The epoch outranks everything: "1:1.0" is newer than "2.0".
    if (x.epoch != y.epoch) return x.epoch < y.epoch ? -1 : 1;
    if (const int upstream = compareRuns(x.upstream, y.upstream)) return upstream < 0 ? -1 : 1;
    // A missing revision compares as empty, which equals "0": "1.0" and "1.0-0" are the same
    // version.
    const int revision = compareRuns(x.revision, y.revision);
    return revision < 0 ? -1 : revision > 0 ? 1 : 0;
}

}  // namespace qm::updates
