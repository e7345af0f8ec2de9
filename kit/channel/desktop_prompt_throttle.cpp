#include "kit/channel/desktop_prompt_throttle.h"

#include "kit/channel/address_block.h"
#include "platform/crypto/digests.h"

#include <algorithm>
#include <cmath>

namespace qm::channel {
namespace {

// Sweeping the whole table on every call would make each call linear; every so many calls is
// enough to keep it bounded by the keys active in the last quiet period.
constexpr std::size_t sweepEvery = 64;

// An entry that can no longer affect anything: no open question, and no strikes or a wait that
// ended more than the quiet period ago.
bool isIdle(const std::optional<double>& waitUntil, const std::optional<double>& episode, std::int64_t strikes,
            double now) {
    if (episode) return false;
    if (!waitUntil) return strikes == 0;
    return now >= *waitUntil + DesktopPromptThrottle::quietPeriod;
}

}  // namespace

std::string DesktopPromptThrottle::key(std::optional<std::string_view> address, std::span<const std::uint8_t> peerKey) {
    if (address && !address->empty()) return addressBlock(*address);
    std::string key = "relay";
    if (!peerKey.empty()) key += ' ';
    crypto::append_hex_lower(key, peerKey);
    return key;
}

double DesktopPromptThrottle::cooldown(std::int64_t strikes) {
    const auto exponent = std::min<std::int64_t>(std::max<std::int64_t>(strikes - 1, 0), 5);
    return std::min(1800.0, 60.0 * std::pow(2.0, double(exponent)));
}

DesktopPromptThrottle::Address& DesktopPromptThrottle::refresh(const std::string& key, Time now) {
    if (++operationsSinceSweep_ >= sweepEvery) {
        operationsSinceSweep_ = 0;
        forgetIdle(now);
    }
    Address& entry = addresses_[key];
    if (entry.episode && now >= *entry.episode + questionTime) {
        const Time lapsed = *entry.episode + questionTime;
        entry.episode.reset();
        entry.strikes += 1;
        entry.waitUntil = lapsed + cooldown(entry.strikes);
    }
    if (!entry.episode && entry.waitUntil && now >= *entry.waitUntil + quietPeriod) entry = Address{};
    return entry;
}

void DesktopPromptThrottle::forgetIdle(Time now) {
    std::erase_if(addresses_, [now](const auto& item) {
        const Address& a = item.second;
        // An open question that has lapsed still owes its strike; keep it until it is refreshed.
        return isIdle(a.waitUntil, a.episode, a.strikes, now);
    });
}

std::optional<DesktopPromptThrottle::Time> DesktopPromptThrottle::ask(const std::string& key, bool openElsewhere,
                                                                      Time now) {
    Address& entry = refresh(key, now);
    if ((entry.waitUntil && now < *entry.waitUntil) || openElsewhere) return std::nullopt;
    if (!entry.episode) entry.episode = now;
    return *entry.episode + questionTime;
}

void DesktopPromptThrottle::declined(const std::string& key, Time now) {
    Address& entry = refresh(key, now);
    if (!entry.episode) return;
    entry.episode.reset();
    entry.strikes += 1;
    entry.waitUntil = now + cooldown(entry.strikes);
}

void DesktopPromptThrottle::forgive(const std::string& key) {
    auto found = addresses_.find(key);
    if (found != addresses_.end()) found->second.episode.reset();
}

void DesktopPromptThrottle::letIn(const std::string& key) { addresses_.erase(key); }

std::int64_t DesktopPromptThrottle::strikes(const std::string& key, Time now) { return refresh(key, now).strikes; }

}  // namespace qm::channel
