/*
 * Boils a failed connection down to one reason, turns the reason into advice, and keeps counts of
 * outcomes. A caller passes the attempt entries or the transport error to diagnose, may then pass
 * the result with a presence note to usingPresence, and hands the final reason to advice. Reasons
 * are found by looking for phrases in the entries, so the phrases have to stay in step with the
 * texts the connector writes. The statistics store reasons under their raw names, not their
 * numbers.
 */
#include "kit/connecting/connection_diagnosis.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kit/rendezvous/rendezvous.h"
#include "platform/settings/settings_store.h"

namespace qm::reach {

namespace {

// Position is the link to the enum: entry n names the case with value n, in both directions. A
// case added, removed or moved there needs the same change here, and a renamed entry no longer
// matches counts saved under the old text.
constexpr std::array<std::string_view, 15> rawValues{
    "noAddresses",           "phoneOffline",        "localNetworkDenied", "awayTestNeedsCellular",
    "vpnConfigurationUnavailable", "vpnPeerMissing", "vpnHostUnreachable", "screenSharingOutsideLocalNetwork",
    "hostNotRunning",        "otherDevice",         "noAnswer",           "macAsleep",
    "removedFromMac",        "sameNetworkBlocked",  "unknown",
};

bool contains(const std::string& entry, std::string_view phrase) { return entry.find(phrase) != std::string::npos; }

// What must be running on the computer for the mode's connection to be answered.
std::string hostText(files::ConnectionMode mode) {
    // Quick connect leaves the switch and takes the final return, which also covers a value
    // outside the enum.
    switch (mode) {
        case files::ConnectionMode::host: return "Open Quillmere Host on your computer.";
        case files::ConnectionMode::ssh:
            return "On the computer, install and start the SSH server (sudo apt install openssh-server).";
        case files::ConnectionMode::quickConnect: break;
    }
    return "On the computer, run a VNC server on port 5900 (x11vnc, or the desktop\u2019s own screen sharing).";
}

}  // namespace

// Built by casting 0 to 14, which holds as long as the enum has 15 cases numbered from zero
// without gaps.
const std::array<ConnectionDiagnosis, 15> ConnectionDiagnoses::allCases = [] {
    std::array<ConnectionDiagnosis, 15> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<ConnectionDiagnosis>(i);
    return all;
}();

// Indexes without a bounds check, so the value has to be one of the declared cases.
std::string_view ConnectionDiagnoses::rawValue(ConnectionDiagnosis diagnosis) {
    return rawValues[static_cast<std::size_t>(diagnosis)];
}

// The match is exact and case-sensitive, and its offset in the table is the case: "phoneOffline"
// is found at offset 1. An unlisted name gives nothing, not the case unknown.
std::optional<ConnectionDiagnosis> ConnectionDiagnoses::fromRawValue(std::string_view text) {
    const auto it = std::find(rawValues.begin(), rawValues.end(), text);
    if (it == rawValues.end()) return std::nullopt;
    return static_cast<ConnectionDiagnosis>(it - rawValues.begin());
}

// The first test that fits decides, so their order is the ranking. One refused entry among several
// without an answer gives hostNotRunning, since a refusal shows that something replied; a
// different device ranks above even that.
ConnectionDiagnosis ConnectionDiagnoses::diagnose(const std::vector<std::string>& tried, PhoneNetwork network) {
    const auto any = [&](std::string_view phrase) {
        // A phrase may stand anywhere in an entry, because the connector puts the address and port
        // in front of its text.
        return std::any_of(tried.begin(), tried.end(), [&](const std::string& e) { return contains(e, phrase); });
    };
    if (network == PhoneNetwork::offline) return ConnectionDiagnosis::phoneOffline;
    // Has to come before the all_of below, which is true for an empty list and would report
    // noAnswer.
    if (tried.empty()) return ConnectionDiagnosis::noAddresses;
    if (any("different device")) return ConnectionDiagnosis::otherDevice;
    if (any("refused")) return ConnectionDiagnosis::hostNotRunning;
    // The note is ignored on cellular, where the phone is not going through the shared router.
    if (network != PhoneNetwork::cellular && any(sameRouterNote)) return ConnectionDiagnosis::sameNetworkBlocked;
    // A single entry of another sort, such as a failed handshake, is enough to make the result
    // unknown.
    if (std::all_of(tried.begin(), tried.end(), [](const std::string& e) {
            return contains(e, "no answer") || contains(e, "network unreachable");
        }))
        return ConnectionDiagnosis::noAnswer;
    return ConnectionDiagnosis::unknown;
}

// Denied access outranks even an offline network here, because the check for offline runs only in
// the entry-based diagnosis afterwards. This overload has a result for every error.
std::optional<ConnectionDiagnosis> ConnectionDiagnoses::diagnose(const ConnectError& error, PhoneNetwork network) {
    if (error.kind == ConnectError::Kind::localNetworkDenied) return ConnectionDiagnosis::localNetworkDenied;
    return diagnose(error.tried, network);
}

std::optional<ConnectionDiagnosis> ConnectionDiagnoses::diagnose(const channel::ChannelFailure& error,
                                                                 PhoneNetwork network) {
    // A connect error brings its attempt entries along. A bare error code has none, so only a
    // refusal is told apart and every other code, a reset as much as a timeout, counts as
    // noAnswer.
    if (const auto* connect = error.get<ConnectError>()) return diagnose(*connect, network);
    if (const auto* code = error.get<std::error_code>()) {
        if (network == PhoneNetwork::offline) return ConnectionDiagnosis::phoneOffline;
        if (*code == std::errc::connection_refused) return ConnectionDiagnosis::hostNotRunning;
        return ConnectionDiagnosis::noAnswer;
    }
    return std::nullopt;
}

// These three leave the cause open. A reason with evidence of its own, such as a refusal, is not
// replaced by a note from the Mac.
bool ConnectionDiagnoses::canUsePresence(ConnectionDiagnosis diagnosis) {
    return diagnosis == ConnectionDiagnosis::noAddresses || diagnosis == ConnectionDiagnosis::noAnswer ||
           diagnosis == ConnectionDiagnosis::unknown;
}

ConnectionDiagnosis ConnectionDiagnoses::usingPresence(ConnectionDiagnosis diagnosis, const rendezvous::Presence& note,
                                                       coding::Date now) {
    if (!canUsePresence(diagnosis)) return diagnosis;
    // Removal counts however old the note is, so it is tested before the age. An absent flag reads
    // as not removed.
    if (note.removed.value_or(false)) return ConnectionDiagnosis::removedFromMac;
    // The absolute difference allows for clocks that disagree: a note 1199 seconds old or 1199
    // seconds ahead can still say the Mac is asleep, one at exactly 1200 can't.
    if (std::fabs(note.updated.secondsSinceReference - now.secondsSinceReference) >= presenceFreshSeconds)
        return diagnosis;
    return note.asleep ? ConnectionDiagnosis::macAsleep : diagnosis;
}

// Reasons with a text of their own return from the switch; noAnswer and unknown leave it and share
// the text put together below. relayOff changes only that shared text, and only in host mode.
std::string ConnectionDiagnoses::advice(ConnectionDiagnosis diagnosis, files::ConnectionMode mode, bool relayOff) {
    switch (diagnosis) {
        case ConnectionDiagnosis::noAddresses:
            return "Connect to the computer\u2019s Wi-Fi or Ethernet network, then try again. If the computer\u2019s "
                   "address changed, add it again.";
        case ConnectionDiagnosis::phoneOffline:
            return "Connect your device to Wi-Fi or turn on mobile data, then try again.";
        case ConnectionDiagnosis::localNetworkDenied:
            return "In Settings, allow Quillmere to access the Local Network, then try again.";
        case ConnectionDiagnosis::awayTestNeedsCellular:
            return "Switch this device to cellular and try again. Leave the computer on its current network.";
        case ConnectionDiagnosis::vpnConfigurationUnavailable:
            return "This device couldn\u2019t read the Quillmere VPN settings. Open Private Network in Quillmere Settings and "
                   "check its status.";
        case ConnectionDiagnosis::vpnPeerMissing:
            return "Open a session with this computer to refresh its private network address. Check that this device "
                   "may use the private network in Quillmere Host on the computer.";
        case ConnectionDiagnosis::vpnHostUnreachable:
            return "Quillmere Host didn\u2019t answer at its .quillmere address. Check that Private Network is on and "
                   "both apps are up to date. A grant limited to specific ports can also block this test.";
        case ConnectionDiagnosis::screenSharingOutsideLocalNetwork:
            return "Use the computer\u2019s local network for Quick Connect, or set up Quillmere Host on the computer "
                   "for remote access.";
        case ConnectionDiagnosis::hostNotRunning:
            return hostText(mode);
        case ConnectionDiagnosis::otherDevice:
            return "Check this computer\u2019s address. If you replaced the computer or reinstalled Quillmere Host, add "
                   "it again and verify the pairing code.";
        case ConnectionDiagnosis::macAsleep:
            return "Wake the computer and try again. For future remote sessions, turn on Keep this computer awake in "
                   "Quillmere Host.";
        case ConnectionDiagnosis::removedFromMac:
            return "This device was removed in Quillmere Host on the computer. To use the computer again, open "
                   "Quillmere Host on it and choose Invite a Phone or Pair New Device.";
        case ConnectionDiagnosis::sameNetworkBlocked:
            return hostText(mode) +
                   " If you\u2019re using guest or office Wi-Fi, try connecting both devices to the same private "
                   "network.";
        case ConnectionDiagnosis::noAnswer:
        case ConnectionDiagnosis::unknown:
            break;
    }
    std::string text = "Wake the computer if it\u2019s asleep and check its network connection. " + hostText(mode);
    if (mode == files::ConnectionMode::quickConnect) text += " Make sure your device is on the same network.";
    if (mode == files::ConnectionMode::host && relayOff)
        text +=
            " If you\u2019re away from the computer and its network doesn\u2019t accept connections from outside, "
            "Quillmere\u2019s relay can carry the connection: it\u2019s off. Allow it in Settings here, then connect "
            "once on the computer\u2019s network so the computer hears it.";
    return text;
}

// A reason seen for the first time starts from zero, since the map creates the missing count.
void ConnectionStats::record(ConnectionDiagnosis diagnosis) {
    ++failures[std::string(ConnectionDiagnoses::rawValue(diagnosis))];
}

std::string ConnectionStats::json() const {
    nlohmann::ordered_json out;
    out["successes"] = successes;
    // Set even when there are no failures, because fromJson refuses a text without this object.
    out["failures"] = nlohmann::ordered_json::object();
    for (const auto& [name, count] : failures) out["failures"][name] = count;
    // Compact output. The replace handler swaps invalid UTF-8 in a name for a substitute
    // character, where the default would throw.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ConnectionStats> ConnectionStats::fromJson(std::string_view text) {
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // fails the next test.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto successes = parsed.find("successes");
    const auto failures = parsed.find("failures");
    if (successes == parsed.end() || !successes->is_number_integer() || failures == parsed.end() ||
        !failures->is_object())
        return std::nullopt;
    // The parser keeps non-negative integers as unsigned, so one above INT64_MAX would turn
    // negative in the conversion below.
    if (successes->is_number_unsigned() && successes->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        return std::nullopt;
    ConnectionStats stats;
    stats.successes = successes->get<std::int64_t>();
    // One bad count, such as 2.5 or "3", rejects the whole text, so partial statistics never get
    // out. Names are not checked against the known reasons, and an unknown one survives load and
    // save.
    for (const auto& [name, count] : failures->items()) {
        if (!count.is_number_integer()) return std::nullopt;
        if (count.is_number_unsigned() && count.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
        stats.failures[name] = count.get<std::int64_t>();
    }
    return stats;
}

ConnectionStats ConnectionStats::load(const settings::SettingsStore& store) {
    const auto data = store.data(key);
    if (!data) return {};
    // Stored bytes that don't parse count as nothing stored, so the next save replaces them.
    return fromJson(std::string_view(reinterpret_cast<const char*>(data->data()), data->size())).value_or(ConnectionStats{});
}

void ConnectionStats::save(settings::SettingsStore& store) const {
    const std::string text = json();
    store.set(key, settings::Data(text.begin(), text.end()));
}

}  // namespace qm::reach
