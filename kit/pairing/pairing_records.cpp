#include "kit/pairing/pairing_records.h"

namespace qm::pairing {

bool InviteLedger::isValidID(std::string_view id) {
    if (id.size() != 16) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

namespace {
std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}
}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> PairingInvite::splitAddress(std::string_view address) {
    if (!address.empty() && address.front() == '[') {
        auto close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
            return std::nullopt;
        auto port = parsePort(address.substr(close + 2));
        if (!port) return std::nullopt;
        return std::make_pair(std::string(address.substr(1, close - 1)), *port);
    }
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = address.substr(0, colon);
    if (host.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
    auto port = parsePort(address.substr(colon + 1));
    if (!port) return std::nullopt;
    return std::make_pair(std::string(host), *port);
}

}  // namespace qm::pairing
