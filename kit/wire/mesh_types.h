// The private network's records that travel in session messages: a peer's entry, introduced
// relay Macs, and the owner's answer about the hosted relay service. Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/json_coding.h"

namespace qm::mesh {

struct MeshPeer {
    std::string name;
    std::vector<std::uint8_t> publicKey;  // a Mac's own entry: its network daemon's 32-byte key
    bool isLighthouse = false;
    std::optional<std::string> endpoint;
    std::optional<std::vector<std::string>> candidates;
    std::optional<coding::Date> candidatesUpdated;

    static constexpr std::string_view codingName = "MeshPeer";
    static constexpr auto codingFields() {
        using Self = MeshPeer;
        return coding::fieldList(QM_FIELD("name", name), QM_FIELD("publicKey", publicKey),
                                 QM_FIELD("isLighthouse", isLighthouse), QM_FIELD("endpoint", endpoint),
                                 QM_FIELD("candidates", candidates), QM_FIELD("candidatesUpdated", candidatesUpdated));
    }
    QM_RECORD_EQUALITY(MeshPeer)
};

struct RelayMac {
    std::vector<std::uint8_t> identityKey;
    std::vector<std::string> endpoints;

    static constexpr std::string_view codingName = "RelayMac";
    static constexpr auto codingFields() {
        using Self = RelayMac;
        return coding::fieldList(QM_FIELD("identityKey", identityKey), QM_FIELD("endpoints", endpoints));
    }
    QM_RECORD_EQUALITY(RelayMac)
};

struct RelayIntroductions {
    std::vector<RelayMac> relays;
    std::vector<std::vector<std::uint8_t>> relayFor;  // device keys the receiving Mac may relay for

    static constexpr std::string_view codingName = "RelayIntroductions";
    static constexpr auto codingFields() {
        using Self = RelayIntroductions;
        return coding::fieldList(QM_FIELD("relays", relays), QM_FIELD("relayFor", relayFor));
    }
    QM_RECORD_EQUALITY(RelayIntroductions)
};

// The owner's answer about the hosted relay service. `at` is whole seconds since 1970; 0 and 1
// mark an answer without a date. Of two dated answers the later wins.
struct ServiceAnswer {
    bool allowed = false;
    std::uint64_t at = 0;

    bool isDated() const { return at >= 2; }

    // Of two answers the later counts; at the same second a refusal counts over an allowance.
    bool beats(const std::optional<ServiceAnswer>& other) const;
    static std::optional<ServiceAnswer> newest(const std::optional<ServiceAnswer>& a,
                                               const std::optional<ServiceAnswer>& b);
    // A new answer given now, always later than `known`.
    static ServiceAnswer given(bool allowed, coding::Date now, const std::optional<ServiceAnswer>& known);
    // An answer another device reports is dated at most a day ahead of `now`: a later date is
    // taken as now, so a device with a wrong clock cannot fix the answer for good.
    ServiceAnswer heardAt(coding::Date now) const;

    static constexpr std::string_view codingName = "ServiceAnswer";
    static constexpr auto codingFields() {
        using Self = ServiceAnswer;
        return coding::fieldList(QM_FIELD("allowed", allowed), QM_FIELD("at", at));
    }
    QM_RECORD_EQUALITY(ServiceAnswer)
};

// fd71:6c6d:7265::/48: 0xFD followed by the five bytes of "qlmre".
inline constexpr std::array<std::uint8_t, 6> overlayIPv6Prefix{0xFD, 'q', 'l', 'm', 'r', 'e'};
inline constexpr std::string_view overlayIPv6PrefixText = "fd71:6c6d:7265::/48";

// The private network's picture kept in "mesh.json" in the app-group folder: the peers and the
// recorded hosted-relay choice, with the rules that turn a key into overlay addresses and a name
// into a DNS name under "quillmere". The file is compact JSON (Base64 keys, dates in seconds
// since 2001, absent optional keys left out), 0600, replaced whole through a temporary file.
struct MeshConfig {
    std::vector<MeshPeer> peers;
    std::optional<bool> hostedRelay;
    friend bool operator==(const MeshConfig&, const MeshConfig&) = default;

    static constexpr std::string_view domain = "quillmere";
    static constexpr std::string_view dnsServer = "10.77.0.53";
    static constexpr std::string_view fileName = "mesh.json";

    // "mesh.json" in the app-group folder; nothing when the folder is unknown.
    static std::optional<std::string> fileLocation();
    // The file as a configuration; empty when it cannot be read or decoded.
    static MeshConfig load(const std::optional<std::string>& path = fileLocation());
    static std::optional<MeshConfig> loadIfReadable(const std::optional<std::string>& path = fileLocation());
    // For a read, change and write cycle: an empty configuration when there is no file; a file
    // that does not decode is set aside as "mesh.json.unreadable" (empty configuration when that
    // worked); nothing when the file cannot be read or set aside.
    static std::optional<MeshConfig> loadForChange(const std::optional<std::string>& path = fileLocation());
    // The error's text when the file could not be written (the old file then stays).
    std::optional<std::string> save(const std::optional<std::string>& path = fileLocation()) const;

    static std::string encode(const MeshConfig& config);
    static std::optional<MeshConfig> decode(std::string_view json);

    // Adds or replaces the peer with that key; false for a key that is not 32 bytes, one of
    // `othersKeys`, or a new peer whose overlay IPv4 address is taken (by `own` or a peer).
    bool add(MeshPeer peer, const std::optional<std::vector<std::uint8_t>>& own,
             const std::vector<std::vector<std::uint8_t>>& othersKeys);
    struct Changes {
        std::vector<MeshPeer> update;
        std::vector<std::vector<std::uint8_t>> remove;
    };
    // What a node holding `old` must change to hold this configuration.
    Changes changes(const MeshConfig& old) const;

    // The name's DNS label: lower case, ASCII letters and digits, runs of anything else as one
    // "-", trimmed, at most 63 characters; "device" when nothing is left.
    static std::string dnsLabel(std::string_view name);
    // DNS name ("label.quillmere", then "label-2.quillmere", ...) to overlay IPv4 address.
    std::vector<std::pair<std::string, std::string>> dnsTable() const;
    std::optional<std::string> hostname(std::span<const std::uint8_t> key) const;

    // Sixteen bytes as IPv6 text (first longest run of two or more zero groups as "::");
    // any other length gives "::".
    static std::string ipv6String(std::span<const std::uint8_t> bytes);
    // A key's overlay IPv4 address: "10.77.", its first byte, ".", its second byte plus one
    // (254 and 255 becoming 1 and 2). Keys shorter than two bytes give 10.77.0.1.
    static std::string overlayAddress(std::span<const std::uint8_t> key);
    // The overlay prefix followed by the key's first ten bytes (zeros where it is shorter).
    static std::string overlayAddress6(std::span<const std::uint8_t> key);
};

}  // namespace qm::mesh
