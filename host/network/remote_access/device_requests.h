// What paired devices ask of this machine's reachability: turning access from other networks on
// or off (only from a device at home), their answer about the hosted relay service (only from
// one of the owner's own devices paired for good), and a tunnel log handed in for diagnosis
// (only from a trusted device allowed on the private network). Refusals are silent. The host
// server's dispatcher calls these with what it knows of the sending device. Main executor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::host {

class RemoteAccess;

struct RequestingDevice {
    std::string name;         // the name stored for the device at pairing, not one it sends now
    std::string fingerprint;  // of its public key
    std::optional<std::string> remoteHost;  // the channel's remote address, when it has one
    bool trusted = false;         // a trusted peer has this fingerprint
    bool ownLasting = false;      // one of the owner's own devices, with no access expiry
    bool privateNetwork = false;  // holds the private network permission
};

class DeviceReachRequests {
public:
    static constexpr std::size_t vpnLogLimit = 2'000'000;

    struct Hooks {
        std::function<void(bool on)> setAwayFromHome;  // the host server's; turns remote access on or off
        std::function<bool(std::string_view address)> isOnSameLAN;
        std::function<void(std::string_view line)> log;
        std::filesystem::path logFolder;  // the host log file's folder
    };

    DeviceReachRequests(RemoteAccess& remote, Hooks hooks);

    void setAwayFromHome(const RequestingDevice& device, bool on);
    void setHostedRelay(const RequestingDevice& device, bool on, std::optional<std::uint64_t> at);
    void vpnLog(const RequestingDevice& device, std::string_view text);

    // Where a device's tunnel log is kept: one file per device, named from its stored name and
    // its fingerprint.
    std::filesystem::path vpnLogFile(const RequestingDevice& device) const;
    // The last `limit` bytes of `text`, starting at a character boundary.
    static std::string_view tail(std::string_view text, std::size_t limit);

private:
    RemoteAccess& remote_;
    Hooks hooks_;
};

}  // namespace qm::host
