#include "kit/reach/reach_types.h"
#include "kit/reach/relay_setting.h"

#include <cctype>
#include <cstdlib>

namespace qm::reach {

std::variant<ConnectError, std::error_code> ConnectError::classify(std::error_code error, std::optional<PathState> path) {
    if (path && path->unsatisfied && path->deniedLocalNetwork) return ConnectError::localNetworkDenied();
    if (error.value() == dnsPolicyDenied) return ConnectError::localNetworkDenied();
    return error;
}

namespace {
std::optional<std::array<unsigned, 4>> parseIPv4(std::string_view text) {
    std::array<unsigned, 4> out{};
    std::size_t part = 0;
    std::size_t i = 0;
    while (part < 4) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            if (value > 255) return std::nullopt;
            ++i;
        }
        if (i == start || i - start > 3) return std::nullopt;
        out[part++] = value;
        if (part < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
}  // namespace

bool NetworkInfo::isLocal(std::string_view address) {
    std::string lower(address);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find(':') != std::string::npos) {
        if (startsWith(lower, "::ffff:")) return isLocal(std::string_view(lower).substr(7));
        if (lower == "::1") return true;
        for (std::string_view p : {"fe8", "fe9", "fea", "feb", "fc", "fd"})
            if (startsWith(lower, p)) return true;
        return false;
    }
    auto v4 = parseIPv4(lower);
    if (!v4) return false;
    auto [a, b, c, d] = *v4;
    (void)c;
    (void)d;
    return a == 10 || a == 127 || (a == 100 && b >= 64 && b <= 127) || (a == 169 && b == 254) ||
           (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

const std::string& InviteRendezvous::defaultRelay() {
    static const std::string value = RelaySetting::current(deploymentDefaultRelay);
    return value;
}

}  // namespace qm::reach
