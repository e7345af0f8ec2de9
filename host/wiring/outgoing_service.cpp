// Files this computer sends to phones: the outgoing transfers (history in the settings, staged
// copies in "Outbox", folders packed under the cache) and the hand-in, made once with the
// services. Phones reach the hand-in through the server's list of phones that receive files;
// the phones' answers and the ends of sessions arrive through the files service.
#include "host/wiring/outgoing_service.h"

#include "host/server/sessions/host_server.h"
#include "host/wiring/host_services.h"
#include "kit/channel/secure_channel.h"
#include "kit/transfers/hand_in.h"
#include "kit/transfers/outgoing_transfers.h"
#include "kit/transfers/prepared_file.h"
#include "kit/transfers/transfer_storage.h"

#include <map>

namespace qm::host::services {
namespace {

std::map<const HostServices*, std::weak_ptr<OutgoingParts>>& outgoingRegistry() {
    static std::map<const HostServices*, std::weak_ptr<OutgoingParts>> parts;
    return parts;
}

}  // namespace

// A channel as the transfers use it: held weakly, so a transfer never keeps a closed channel.
transfers::FileReceivingPhone receivingPhone(const server::FileReceivingPhone& phone) {
    auto link = std::make_shared<transfers::FileLink>();
    std::weak_ptr<channel::SecureChannel> weak = phone.channel;
    link->key = phone.channel.get();
    link->send = [weak](const wire::WireMessage& message) {
        if (auto channel = weak.lock()) channel->send(message);
    };
    link->sink.pendingSendBytes = [weak]() -> std::int64_t {
        auto channel = weak.lock();
        return channel ? channel->pendingSendBytes() : 0;
    };
    link->sink.sendFileData = [weak](std::span<const std::uint8_t> chunk) {
        if (auto channel = weak.lock()) channel->sendFileData(chunk);
    };
    link->sink.sendFileChunks = [weak](std::span<const std::vector<std::uint8_t>> chunks) {
        if (auto channel = weak.lock()) channel->sendFileChunks(chunks);
    };
    link->sink.waitForRoom = [weak](std::int64_t window, std::chrono::milliseconds limit) {
        if (auto channel = weak.lock()) channel->waitForSendRoom(window, limit);
    };
    return {phone.id, phone.name, std::move(link), phone.supportsResume};
}

OutgoingParts::~OutgoingParts() {
    if (transfers) transfers->close();
}

OutgoingParts* outgoingParts(HostServices& services) {
    auto& parts = outgoingRegistry();
    std::erase_if(parts, [](const auto& entry) { return entry.second.expired(); });
    const auto found = parts.find(&services);
    return found == parts.end() ? nullptr : found->second.lock().get();
}

void installOutgoing(HostServices& services) {
    const auto& env = services.environment();
    if (!env.executor) {
        services.log("files: no executor, sending files to phones is off");
        return;
    }
    transfers::OutgoingTransfers::Environment transfersEnv;
    transfersEnv.executor = env.executor;
    transfersEnv.settings = env.settings;
    transfersEnv.log = [&services](std::string_view line) { services.log(line); };
    transfersEnv.outbox = transfers::TransferStorage::directory(transfers::transfer_folder::outbox);
    transfersEnv.temporaryRoot = transfers::PreparedFile::defaultTemporaryRoot();
    auto made = std::make_shared<OutgoingParts>();
    made->transfers = transfers::OutgoingTransfers::create(transfersEnv);

    transfers::HandInHost host;
    host.phones = [&services] {
        std::vector<transfers::FileReceivingPhone> phones;
        if (!services.attached()) return phones;
        for (const auto& phone : services.server().fileReceivingPhones()) phones.push_back(receivingPhone(phone));
        return phones;
    };
    host.connectedNames = [&services] {
        std::vector<std::string> names;
        if (!services.attached()) return names;
        for (const auto& device : services.server().connectedDeviceIDs()) names.push_back(device.name);
        return names;
    };
    host.computerName = [&services] { return services.attached() ? services.server().displayName() : std::string(); };
    made->handIn = std::make_shared<transfers::HandIn>(*env.executor, made->transfers, std::move(host));
    outgoingRegistry()[&services] = made;
    services.keep(std::move(made));
}

}  // namespace qm::host::services
