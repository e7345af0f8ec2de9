// Two files of a packet tunnel in the app-group folder: "vpn-log.txt", a text log kept under
// 512 KiB, and "tunnel-status.json", the tunnel's last reported state; and the safe form of a
// device name inside a file name. Without a folder every operation takes its "no location"
// branch. TunnelLog serialises its reads and writes with one lock per process; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/json_coding.h"
#include "kit/mesh/device_health.h"

namespace qm::mesh {

struct TunnelLog {
    static constexpr std::size_t limit = 524288;
    static constexpr std::size_t sendLimit = 196608;
    static constexpr std::string_view fileName = "vpn-log.txt";

    // "vpn-log.txt" in the app-group folder; nothing without one.
    static std::optional<std::filesystem::path> fileURL();

    // Appends "<UTC time with milliseconds> <source>[<pid>] <message>\n"; past `limit` the file
    // is first cut to its last 262,144 bytes, starting at a whole line. Failures lose the line.
    static void write(std::string_view message, std::string_view source,
                      const std::optional<std::filesystem::path>& file = fileURL());
    // The end of the log, at most `bytes` bytes, starting at a whole line when cut.
    static std::string recent(std::size_t bytes, const std::optional<std::filesystem::path>& file = fileURL());
    // The newest line written by `source`.
    static std::optional<std::string> lastLine(std::string_view source,
                                               const std::optional<std::filesystem::path>& file = fileURL());
    // Letters, marks, digits, spaces and "-" kept, anything else "-"; trimmed; "device" when
    // empty; at most 60 characters.
    static std::string safeName(std::string_view name);

    // The last `n` bytes of `data`, from just after its first line feed when it was cut.
    static std::string keepingEnd(std::string_view data, std::size_t n);
};

struct TunnelStatus {
    static constexpr std::string_view fileName = "tunnel-status.json";

    std::vector<std::string> candidates;
    std::map<std::string, std::string> paths;
    std::optional<std::map<std::string, DeviceHealth>> health;
    coding::Date updated;

    static constexpr std::string_view codingName = "TunnelStatus";
    static constexpr auto codingFields() {
        using Self = TunnelStatus;
        return coding::fieldList(QM_FIELD("candidates", candidates), QM_FIELD("paths", paths),
                                 QM_FIELD("health", health), QM_FIELD("updated", updated));
    }
    QM_RECORD_EQUALITY(TunnelStatus)

    static std::optional<std::filesystem::path> fileURL();
    static std::optional<TunnelStatus> load(const std::optional<std::filesystem::path>& file = fileURL());
    // Nothing on success, else why it failed ("no such file" without a location).
    std::optional<std::string> save(const std::optional<std::filesystem::path>& file = fileURL()) const;
    static void remove(const std::optional<std::filesystem::path>& file = fileURL());

    static std::string hex(coding::ByteView key);
    std::optional<std::string> path(coding::ByteView key) const;
    std::optional<DeviceHealth> healthOf(coding::ByteView key) const;
    bool hasPublicAddress() const;
    // Equal apart from `updated`.
    bool sameAs(const TunnelStatus& other) const;
};

}  // namespace qm::mesh
