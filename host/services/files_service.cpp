// Files devices send to this computer: the offer handshake with resumption, fileStart, the file
// data records the receive loop hands over, fileEnd and fileCancel, and what a session's end, a
// withdrawn files permission and a removed device do to the uploads. The uploads themselves
// (owner table, partial files, digests, the final move into the Downloads folder) are
// transfers::DeviceUploads; this file ties it to the server's channels.
//
// Files this computer sends to phones: fileOffset, fileResult and fileCancel from a phone, a
// phone's features and the ends of sessions reach the outgoing transfers (outgoing_service.cpp).
#include "host/services/host_services.h"
#include "host/services/outgoing_service.h"

#include "host/server/host_server.h"
#include "host/server/system_names.h"
#include "kit/channel/secure_channel.h"
#include "kit/channel/trusted_peer.h"
#include "kit/transfers/device_uploads.h"
#include "kit/transfers/file_receiver.h"
#include "kit/transfers/outgoing_transfers.h"
#include "kit/transfers/transfer_storage.h"
#include "kit/wire/wire_message.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <system_error>

namespace qm::host::services {
namespace {

std::uint64_t keyOf(const channel::SecureChannel& channel) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&channel));
}

// Received files go to the user's Downloads folder, created when the user's folder settings
// name one that is missing; the temporary folder when there is none.
std::string destinationFolder(HostServices& services) {
    auto folder = server::downloadsFolder();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        std::filesystem::create_directories(folder, error);
        if (error) {
            services.log("files: can't create " + folder.string() + " (" + error.message() +
                         "), received files go to the temporary folder");
            folder = std::filesystem::temp_directory_path(error);
        }
    }
    return folder.string();
}

class FilesService {
public:
    explicit FilesService(HostServices& services)
        : services_(services),
          destination_(destinationFolder(services)),
          receiver_(destination_, std::string(transfers::TransferStorage::stagedFallbackName),
                    transfers::FileReceiver::partialFolderFor(destination_)),
          uploads_(*services.environment().executor, receiver_,
                   transfers::TransferStorage::directory(transfers::transfer_folder::partialUploads),
                   [&services](const std::string& line) { services.log(line); }) {}

    void install() {
        services_.handle("fileOffer", [this](const wire::WireMessage& message, const Channel& channel) {
            uploads_.offer(peerFor(channel), *message.as<wire::msg::FileOffer>());
        });
        services_.handle("fileStart", [this](const wire::WireMessage& message, const Channel& channel) {
            uploads_.start(peerFor(channel), *message.as<wire::msg::FileStart>());
        });
        services_.handle("fileEnd", [this](const wire::WireMessage& message, const Channel& channel) {
            uploads_.end(peerFor(channel), *message.as<wire::msg::FileEnd>());
        });
        services_.handle("fileCancel", [this](const wire::WireMessage& message, const Channel& channel) {
            const auto* cancel = message.as<wire::msg::FileCancel>();
            if (auto* outgoing = outgoingTransfers()) outgoing->handleCancel(cancel->id, channel.get());
            uploads_.cancel(peerFor(channel), *cancel);
        });
        services_.handle("fileOffset", [this](const wire::WireMessage& message, const Channel& channel) {
            const auto* offset = message.as<wire::msg::FileOffset>();
            if (auto* outgoing = outgoingTransfers()) outgoing->handleOffset(offset->id, offset->offset, channel.get());
        });
        services_.handle("fileResult", [this](const wire::WireMessage& message, const Channel& channel) {
            const auto* result = message.as<wire::msg::FileResult>();
            if (auto* outgoing = outgoingTransfers()) outgoing->handleResult(result->id, result->error, channel.get());
        });
        // The server keeps what each phone announced; a phone that may take files now gets the
        // transfers waiting for it.
        services_.handle("phoneFeatures", [this](const wire::WireMessage&, const Channel& channel) {
            auto* outgoing = outgoingTransfers();
            if (!outgoing) return;
            for (const auto& phone : services_.server().fileReceivingPhones()) {
                if (phone.channel == channel) outgoing->addPhone(receivingPhone(phone));
            }
        });

        auto& hooks = services_.hookSet();
        // Records go to the disk in order on one worker. While little waits there, a channel's
        // loop reads on at once; past the window it waits until the writes catch up.
        hooks.fileData = [this](std::vector<std::uint8_t> record, const Channel& channel, std::function<void()> next) {
            const std::size_t size = record.size();
            queued_ += size;
            uploads_.data(peerFor(channel), std::move(record), [this, size] {
                queued_ -= size;
                readOnWhileRoom();
            });
            waiting_.push_back(std::move(next));
            readOnWhileRoom();
        };
        HostServices::chain(hooks.sessionEnded, [this](const Channel& channel, bool revoked) {
            const auto key = keyOf(*channel);
            uploads_.sessionEnded(key, channel->peerFingerprint(), revoked);
            channels_.erase(key);
            auto* outgoing = outgoingTransfers();
            if (!outgoing) return;
            if (revoked) {
                outgoing->removePhone(channel->peerFingerprint());
                return;
            }
            outgoing->connectionLost(channel.get());
            // Another channel of the same device that takes files carries on.
            for (const auto& phone : services_.server().fileReceivingPhones()) {
                if (phone.channel != channel && phone.id == channel->peerFingerprint()) outgoing->addPhone(receivingPhone(phone));
            }
        });
        HostServices::chain(hooks.permissionsWithdrawn,
                            [this](const channel::TrustedPeer& peer, const wire::DevicePermissions& before,
                                   const wire::DevicePermissions& now) {
                                if (before.files() && !now.files()) filesWithdrawn(peer);
                            });
        HostServices::chain(hooks.deviceRemoved, [this](const channel::TrustedPeer& peer) {
            const auto fingerprint = channel::DeviceIdentity::fingerprint(peer.publicKey);
            uploads_.deviceRemoved(fingerprint);
            if (auto* outgoing = outgoingTransfers()) outgoing->removePhone(fingerprint);
        });
    }

private:
    transfers::OutgoingTransfers* outgoingTransfers() {
        auto* parts = outgoingParts(services_);
        return parts ? parts->transfers.get() : nullptr;
    }

    // The channel as the uploads see it. The closures hold the channel weakly: a job still
    // queued for a closed channel finds it gone and sends nothing.
    transfers::UploadPeer peerFor(const Channel& channel) {
        const auto key = keyOf(*channel);
        channels_[key] = channel;
        std::weak_ptr<channel::SecureChannel> weak = channel;
        auto* server = &services_.server();
        transfers::UploadPeer peer;
        peer.channelKey = key;
        peer.owner = channel->peerFingerprint();
        peer.send = [weak](const wire::WireMessage& message) {
            if (auto held = weak.lock()) held->send(message);
        };
        peer.isConnected = [weak, server] {
            auto held = weak.lock();
            return held && server->isConnected(*held);
        };
        peer.mayUseFiles = [server, owner = peer.owner] { return server->permissionFlags(owner).files(); };
        return peer;
    }

    void readOnWhileRoom() {
        while (!waiting_.empty() && queued_ <= writeWindow) {
            auto next = std::move(waiting_.front());
            waiting_.pop_front();
            next();
        }
    }

    // Every upload the device's channels own ends with its partial file, and the device hears
    // that transfers are off; what it left paused goes too.
    void filesWithdrawn(const channel::TrustedPeer& device) {
        const auto fingerprint = channel::DeviceIdentity::fingerprint(device.publicKey);
        std::vector<Channel> held;
        for (const auto& [key, weak] : channels_) {
            if (auto channel = weak.lock(); channel && channel->peerFingerprint() == fingerprint) held.push_back(channel);
        }
        for (const auto& channel : held) uploads_.filesWithdrawn(peerFor(channel));
        uploads_.deviceRemoved(fingerprint);
        if (auto* outgoing = outgoingTransfers()) outgoing->removePhone(fingerprint);
    }

    HostServices& services_;
    std::string destination_;
    transfers::FileReceiver receiver_;
    transfers::DeviceUploads uploads_;
    static constexpr std::size_t writeWindow = 8 << 20;
    std::size_t queued_ = 0;  // bytes of records not yet written
    std::deque<std::function<void()>> waiting_;  // loops waiting for room
    std::map<std::uint64_t, std::weak_ptr<channel::SecureChannel>> channels_;
};

}  // namespace

void installFiles(HostServices& services) {
    if (!services.environment().executor) {
        services.log("files: no executor, uploads from devices are off");
        return;
    }
    services.keep(std::make_shared<FilesService>(services)).install();
}

}  // namespace qm::host::services
