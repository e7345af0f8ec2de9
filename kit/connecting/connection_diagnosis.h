// Why a connection to a Mac failed, in one reason and one piece of advice for the person: the
// reason comes from the connector's attempt entries (or a transport error) and what the device
// knows of its own network, may be sharpened by the Mac's latest presence note, and its advice
// depends on how the person connects. ConnectionStats counts successes and diagnosed failures
// in a settings store. Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kit/channel/channel_event.h"
#include "kit/coding/date.h"
#include "kit/files/saved_mac.h"
#include "kit/wire/reach_types.h"

namespace qm::settings {
class SettingsStore;
}
namespace qm::rendezvous {
struct Presence;
}

namespace qm::reach {

enum class ConnectionDiagnosis {
    noAddresses,
    phoneOffline,
    localNetworkDenied,
    awayTestNeedsCellular,
    vpnConfigurationUnavailable,
    vpnPeerMissing,
    vpnHostUnreachable,
    screenSharingOutsideLocalNetwork,
    hostNotRunning,
    otherDevice,
    noAnswer,
    macAsleep,
    removedFromMac,
    sameNetworkBlocked,
    unknown,
};

struct ConnectionDiagnoses {
    enum class PhoneNetwork { unknown, offline, connected, cellular };

    static const std::array<ConnectionDiagnosis, 15> allCases;
    // Marks an attempt entry made while both devices sat behind one router.
    static constexpr std::string_view sameRouterNote = "your phone and computer are behind the same router";
    // How long a presence note counts as current, either way from now.
    static constexpr double presenceFreshSeconds = 1200;

    static std::string_view rawValue(ConnectionDiagnosis diagnosis);
    static std::optional<ConnectionDiagnosis> fromRawValue(std::string_view text);

    static ConnectionDiagnosis diagnose(const std::vector<std::string>& tried, PhoneNetwork network);
    // Nothing for an error of no known kind (a cancellation, a handshake refusal).
    static std::optional<ConnectionDiagnosis> diagnose(const channel::ChannelFailure& error, PhoneNetwork network);
    static std::optional<ConnectionDiagnosis> diagnose(const ConnectError& error, PhoneNetwork network);

    static bool canUsePresence(ConnectionDiagnosis diagnosis);
    static ConnectionDiagnosis usingPresence(ConnectionDiagnosis diagnosis, const rendezvous::Presence& note,
                                             coding::Date now);

    static std::string advice(ConnectionDiagnosis diagnosis, files::ConnectionMode mode, bool relayOff);
    static std::string advice(ConnectionDiagnosis diagnosis) { return advice(diagnosis, files::ConnectionMode::host, false); }
};

struct ConnectionStats {
    static constexpr std::string_view key = "connectionStats";

    std::int64_t successes = 0;
    std::map<std::string, std::int64_t> failures;

    void recordSuccess() { ++successes; }
    void record(ConnectionDiagnosis diagnosis);

    // The JSON form: {"successes": n, "failures": {raw value: n}}; both keys required.
    std::string json() const;
    static std::optional<ConnectionStats> fromJson(std::string_view text);

    // Empty statistics when nothing valid is stored.
    static ConnectionStats load(const settings::SettingsStore& store);
    void save(settings::SettingsStore& store) const;
    // Load, change, save; concurrent updates of one store may overwrite each other.
    template <class Change>
    static void update(settings::SettingsStore& store, Change&& change) {
        ConnectionStats stats = load(store);
        change(stats);
        stats.save(store);
    }

    friend bool operator==(const ConnectionStats&, const ConnectionStats&) = default;
};

}  // namespace qm::reach
