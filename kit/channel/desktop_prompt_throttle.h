// Spaces out the questions "may this computer see the screen?" that one source may cause: at
// most one open question per key (address, IPv6 /64, or for a session through a relay room the
// identity key of the peer that came through it), each open for 120 s, and after
// every declined or unanswered one a wait that doubles from 60 s to 1,800 s. Idle entries are
// forgotten, so the table stays small. A plain value; its owner serialises calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::channel {

class DesktopPromptThrottle {
public:
    // Seconds on any fixed scale (the caller's clock).
    using Time = double;

    static constexpr double questionTime = 120;
    static constexpr double quietPeriod = 3600;

    // A session without an address came through a relay room: "relay " and the hexadecimal
    // identity key of the peer, so that one person's declines throttle nobody else's room.
    static std::string key(std::optional<std::string_view> address, std::span<const std::uint8_t> peerKey = {});
    static double cooldown(std::int64_t strikes);

    // The deadline of the open question, or nothing when no question may be shown now.
    std::optional<Time> ask(const std::string& key, bool openElsewhere, Time now);
    void declined(const std::string& key, Time now);
    void forgive(const std::string& key);
    void letIn(const std::string& key);
    std::int64_t strikes(const std::string& key, Time now);

    // Entries kept now; for tests of the forgetting.
    std::size_t size() const { return addresses_.size(); }

private:
    struct Address {
        std::int64_t strikes = 0;
        std::optional<Time> waitUntil;
        std::optional<Time> episode;
    };
    Address& refresh(const std::string& key, Time now);
    void forgetIdle(Time now);

    std::map<std::string, Address> addresses_;
    std::size_t operationsSinceSweep_ = 0;
};

}  // namespace qm::channel
