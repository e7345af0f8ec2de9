// The views of the connected devices that the menus and file sending use, computed from the
// session bookkeeping on each call.
#include "host/server/sessions/host_server.h"

#include "kit/channel/secure_channel.h"
#include "kit/wire/features.h"

#include <algorithm>

namespace qm::host::server {

std::vector<ConnectedDevice> HostServer::connectedDeviceIDs() const {
    std::vector<ConnectedDevice> out;
    std::set<std::string> seen;
    for (const auto& device : connected_) {
        if (seen.insert(device.device).second) out.push_back(device);
    }
    return out;
}

std::vector<FileReceivingPhone> HostServer::fileReceivingPhones() const {
    std::vector<FileReceivingPhone> out;
    for (const auto& channel : activeChannels_) {
        const std::string fingerprint = channel->peerFingerprint();
        if (!permissionFlags(fingerprint).files()) continue;
        const auto announced = phoneFeatures_.find(channel.get());
        if (announced == phoneFeatures_.end()) continue;
        const auto features = wire::parsePhoneFeatures(announced->second);
        if (!features.contains(wire::PhoneFeature::receiveFiles)) continue;
        FileReceivingPhone phone{fingerprint, nameOf(*channel), channel,
                                 features.contains(wire::PhoneFeature::resumeFiles)};
        // A later channel of the same device takes the place of the earlier one.
        auto same = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.id == fingerprint; });
        if (same != out.end()) *same = std::move(phone);
        else out.push_back(std::move(phone));
    }
    return out;
}

std::vector<Channel> HostServer::admittedChannels() const {
    std::vector<Channel> out;
    for (const auto& [key, channel] : admittedChannels_) out.push_back(channel);
    return out;
}

}  // namespace qm::host::server
