#include "host/network/remote_access/device_requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "host/network/remote_access/remote_access.h"
#include "kit/mesh/tunnel_files.h"

namespace qm::host {

DeviceReachRequests::DeviceReachRequests(RemoteAccess& remote, Hooks hooks) : remote_(remote), hooks_(std::move(hooks)) {
    if (!hooks_.log) hooks_.log = [](std::string_view) {};
    if (!hooks_.setAwayFromHome) hooks_.setAwayFromHome = [this](bool on) { remote_.setEnabled(on); };
}

void DeviceReachRequests::setAwayFromHome(const RequestingDevice& device, bool on) {
    if (!device.remoteHost || !hooks_.isOnSameLAN || !hooks_.isOnSameLAN(*device.remoteHost)) return;
    if (on == remote_.enabled()) return;
    hooks_.log("away from home turned " + std::string(on ? "on" : "off") + " from " + device.name);
    hooks_.setAwayFromHome(on);
}

void DeviceReachRequests::setHostedRelay(const RequestingDevice& device, bool on, std::optional<std::uint64_t> at) {
    if (!device.ownLasting) return;
    const auto before = remote_.service();
    if (at && *at >= 2) remote_.adoptServiceChoice({on, *at});
    else if (on) remote_.refreshServiceChoice();
    else remote_.setUsedHere(false);
    const char* said = on ? "allowed" : "not allowed";
    if (!(remote_.service() == before)) {
        hooks_.log(std::string("Quillmere's relay ") + said + " from " + device.name);
    } else if (before.person && before.person->allowed != on) {
        hooks_.log("Quillmere's relay: " + device.name + " said " + said + ", but a newer answer is known here");
    }
}

std::string_view DeviceReachRequests::tail(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t start = text.size() - limit;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return text.substr(start);
}

std::filesystem::path DeviceReachRequests::vpnLogFile(const RequestingDevice& device) const {
    return hooks_.logFolder / ("Quillmere Phone VPN - " + mesh::TunnelLog::safeName(device.name) + " - " +
                               mesh::TunnelLog::safeName(device.fingerprint) + ".log");
}

void DeviceReachRequests::vpnLog(const RequestingDevice& device, std::string_view text) {
    if (!device.trusted || !device.privateNetwork || hooks_.logFolder.empty()) return;
    const std::string_view kept = tail(text, vpnLogLimit);
    const auto file = vpnLogFile(device);
    auto temporary = file;
    temporary += ".partial";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::size_t written = 0;
    while (written < kept.size()) {
        const ssize_t n = ::write(fd, kept.data() + written, kept.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const bool ok = written == kept.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || std::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return;
    }
    hooks_.log("diagnostics: saved " + device.name + "'s VPN log (" + std::to_string(kept.size() / 1024) + " KB)");
}

}  // namespace qm::host
