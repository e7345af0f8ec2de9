/*
 * Turns sixteen bytes into IPv6 text by forming eight 16-bit groups, choosing the zero run to
 * shorten and printing the rest in hexadecimal.
 */
#include "kit/wire/mesh_types.h"

#include <cstdio>

namespace qm::mesh {

std::string MeshConfig::ipv6String(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 16) return "::";
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the first of equally long runs.
        if (j - i >= 2 && j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // The loop's own ++i completes the skip: a run of 4 from group 3 sets i to 6, and
            // printing resumes at 7.
            i += bestLength - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", groups[i]);
        out += buf;
    }
    return out;
}

}  // namespace qm::mesh
