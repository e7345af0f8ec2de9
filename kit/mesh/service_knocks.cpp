/*
 * Builds the knock file's new text, works out when peers lose access, and converts keys to and
 * from hexadecimal. Adding a knock first carries over the still valid entries of the old text,
 * then filters the new addresses, settles the date and finally sets the entry for the key. The
 * deadline computation is separate: it prefers a direct holder of a key over those who introduced
 * it. No state is kept between calls, and the current time is passed in by the caller.
 */
#include "kit/mesh/service_knocks.h"

#include "kit/mesh/callable_address.h"
#include "platform/crypto/digests.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace qm::mesh {

std::string hexKey(coding::ByteView key) { return crypto::hex_lower(key); }

// Empty text gives an empty byte string, not a failure. The digits "4a" become 4 << 4 | 10, which
// is 74.
std::optional<coding::Bytes> bytesFromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    coding::Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

bool ServiceKnocks::isCallable(std::string_view address) { return CallableAddress::canonical(address).has_value(); }

Expected<std::string, std::string> ServiceKnocks::adding(const std::vector<std::string>& addresses,
                                                         coding::ByteView key, coding::Date sent,
                                                         const std::optional<std::string>& existing,
                                                         coding::Date now) {
    const double nowSeconds = now.unixSeconds();
    nlohmann::json entries = nlohmann::json::object();
    if (existing) {
        // With exceptions turned off, malformed text yields a discarded value that is not an
        // object, so the file is simply rebuilt from the new knock.
        const auto previous = nlohmann::json::parse(*existing, nullptr, false);
        if (previous.is_object()) {
            const auto peers = previous.find("peers");
            if (peers != previous.end() && peers->is_object()) {
                for (const auto& [name, entry] : peers->items()) {
                    if (!entry.is_object()) continue;
                    const auto when = entry.find("sent");
                    const auto candidates = entry.find("candidates");
                    if (when == entry.end() || !when->is_number()) continue;
                    // An entry exactly 900 seconds old stays, and one dated ahead has a negative
                    // age and stays too. The negated comparison also drops entries if the age is
                    // NaN.
                    if (!(nowSeconds - when->get<double>() <= lifetime)) continue;
                    if (candidates == entry.end() || !candidates->is_array()) continue;
                    bool strings = true;
                    // One candidate that is not a string discards the whole entry.
                    for (const auto& c : *candidates) strings = strings && c.is_string();
                    if (strings) entries[name] = entry;
                }
            }
        }
    }

    nlohmann::json kept = nlohmann::json::array();
    for (const auto& address : addresses) {
        // The cap counts accepted addresses, so rejected ones at the front do not use up places.
        if (kept.size() >= maxAddresses) break;
        if (auto canonical = CallableAddress::canonical(address)) kept.push_back(std::move(*canonical));
    }

    // The daemon drops a knock dated more than a minute ahead, so a date ahead of now is
    // recorded as now.
    const double sentSeconds = sent.unixSeconds();
    double recorded = nowSeconds;
    // With now at 1000000, a knock sent at 999990.7 is recorded as 999990, one sent at 1000030 as
    // 1000000, and one sent at 800000 as 1000000, because it lies more than 86400 seconds away.
    if (std::isfinite(sentSeconds) && std::fabs(sentSeconds - nowSeconds) < dateTolerance)
        recorded = std::min(sentSeconds, nowSeconds);
    recorded = std::trunc(recorded);
    std::int64_t seconds = 0;
    // Casting a double outside the 64-bit range is undefined, so a value that is not finite or is
    // too large leaves 0.
    if (std::isfinite(recorded) && recorded > -9.2e18 && recorded < 9.2e18) seconds = static_cast<std::int64_t>(recorded);

    // Set after the old entries are copied, so a new knock replaces the earlier one under the same
    // hexadecimal key.
    entries[hexKey(key)] = nlohmann::json{{"candidates", std::move(kept)}, {"sent", seconds}};
    try {
        return nlohmann::json{{"peers", std::move(entries)}}.dump(2);
    } catch (const nlohmann::json::exception& error) {
        return unexpected(std::string(error.what()));
    }
}

std::map<coding::Bytes, coding::Date> MeshAccessDeadlines::compute(
    const std::vector<coding::Bytes>& peers, const std::map<std::string, coding::Bytes>& direct,
    const std::map<std::string, std::set<coding::Bytes>>& introductions,
    const std::map<std::string, coding::Date>& deadlines, const std::set<coding::Bytes>& computers) {
    std::map<coding::Bytes, coding::Date> result;
    for (const auto& key : peers) {
        if (computers.count(key)) continue;
        // If several sources hold the same key, the first in the map's name order decides.
        const auto holder =
            std::find_if(direct.begin(), direct.end(), [&](const auto& entry) { return entry.second == key; });
        if (holder != direct.end()) {
            if (const auto d = deadlines.find(holder->first); d != deadlines.end()) result[key] = d->second;
            // Runs even when the holder has no deadline, so introductions cannot put a limit on a
            // key that is held directly.
            continue;
        }
        std::optional<coding::Date> latest;
        bool any = false, unlimited = false;
        for (const auto& [source, keys] : introductions) {
            if (!keys.count(key)) continue;
            any = true;
            const auto d = deadlines.find(source);
            // One source without a deadline settles the matter, whatever the others say. Sources
            // ending at 100 and 200 give 200; adding one without an end leaves the key out of the
            // result.
            if (d == deadlines.end()) {
                unlimited = true;
                break;
            }
            if (!latest || d->second > *latest) latest = d->second;
        }
        if (any && !unlimited && latest) result[key] = *latest;
    }
    return result;
}

}  // namespace qm::mesh
