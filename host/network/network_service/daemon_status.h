// The host's reading of the network daemon's "status.json" and of the daemon's log: the status
// counts only when the file is the daemon's own (a regular file of root's, writable by nobody
// else, reached without a link) and fresh; the log gives the daemon's last fatal message.
// Plain values and functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/json_coding.h"
#include "kit/mesh/device_health.h"
#include "kit/wire/mesh_types.h"

namespace qm::host {

struct DaemonStatus {
    struct Peer {
        std::optional<std::string> public_key;
        std::string name;
        std::string path;  // "direct", "relay", "none"
        bool lighthouse = false;
        std::optional<mesh::DeviceHealth> health;

        static constexpr std::string_view codingName = "Peer";
        static constexpr auto codingFields() {
            using Self = Peer;
            return coding::fieldList(QM_FIELD("public_key", public_key), QM_FIELD("name", name), QM_FIELD("path", path),
                                     QM_FIELD("lighthouse", lighthouse), QM_FIELD("health", health));
        }
        QM_RECORD_EQUALITY(Peer)
    };

    std::optional<std::string> host_build;
    std::string public_key;
    std::uint16_t listen_port = 0;
    std::string overlay_ip;
    std::optional<std::string> overlay_ip6;
    std::string interface;
    bool lighthouse = false;
    std::optional<std::vector<std::string>> candidates;
    std::optional<mesh::ServiceAnswer> service;
    std::vector<Peer> peers;

    static constexpr std::string_view codingName = "DaemonStatus";
    static constexpr auto codingFields() {
        using Self = DaemonStatus;
        return coding::fieldList(QM_FIELD("host_build", host_build), QM_FIELD("public_key", public_key),
                                 QM_FIELD("listen_port", listen_port), QM_FIELD("overlay_ip", overlay_ip),
                                 QM_FIELD("overlay_ip6", overlay_ip6), QM_FIELD("interface", interface),
                                 QM_FIELD("lighthouse", lighthouse), QM_FIELD("candidates", candidates),
                                 QM_FIELD("service", service), QM_FIELD("peers", peers));
    }
    QM_RECORD_EQUALITY(DaemonStatus)

    // The status as JSON text reads; nothing when it does not decode.
    static std::optional<DaemonStatus> decode(std::string_view text);
};

struct DaemonFiles {
    // A status modified this long ago or longer counts as absent; so does one dated more than
    // this far ahead, which no running daemon writes.
    static constexpr std::chrono::seconds freshness{10};
    static constexpr std::size_t statusLimit = 4 * 1024 * 1024;
    static constexpr std::size_t logTail = 4096;
    static constexpr std::size_t messageCharacters = 200;
    // What begins the line of a daemon that stopped on a failure, after the line's UTC time
    // ("2026-12-29 19:40:00Z ").
    static constexpr std::string_view messagePrefix = "quillmered: stopped: ";
    static constexpr std::uint16_t defaultPort = 47200;

    // "status.json" at `path` when it is the daemon's own and fresh at `now`: opened without
    // following a link, then a regular file owned by `owner` (root) that group and others cannot
    // write, modified less than 10 s before `now` and at most 10 s after it, of at most 4 MiB,
    // decoding as a status. Nothing in every other case.
    static std::optional<DaemonStatus> readStatus(const std::string& path,
                                                  std::chrono::system_clock::time_point now, uid_t owner = 0);

    // The daemon's UDP port from a fresh status, 47200 when there is none or it says 0.
    static std::uint16_t listenPort(const std::string& path, std::chrono::system_clock::time_point now);

    // The daemon's last fatal message: in the last 4096 bytes of its log, modified at or after
    // `since`, the text after "<time> quillmered: stopped: " on the last line that begins so,
    // cut to 200 characters. Nothing when the log is older, unreadable or holds no such line.
    static std::optional<std::string> lastDaemonFailure(const std::string& logPath,
                                                        std::chrono::system_clock::time_point since);
};

}  // namespace qm::host
