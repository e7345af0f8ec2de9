// Files devices send to this computer: the offer handshake with resumption, fileStart, the file
// data records the receive loop hands over, fileEnd and fileCancel, and what a session's end, a
// withdrawn files permission and a removed device do to the uploads. The uploads themselves
// (owner table, partial files, digests, the final move into the Downloads folder) are
// transfers::DeviceUploads; this file ties it to the server's channels.
//
// Files this computer sends to phones: fileOffset, fileResult and fileCancel from a phone, a
// phone's features and the ends of sessions reach the outgoing transfers (outgoing_service.cpp).
#include "host/wiring/host_services.h"
#include "host/wiring/outgoing_service.h"

#include "host/server/sessions/host_server.h"
#include "host/server/sessions/system_names.h"
#include "kit/channel/secure_channel.h"
#include "kit/channel/trusted_peer.h"
#include "kit/transfers/device_uploads.h"
#include "kit/transfers/file_receiver.h"
#include "kit/transfers/outgoing_transfers.h"
#include "kit/transfers/transfer_storage.h"
#include "kit/wire/wire_message.h"

#include "host/server/device_list/device_list_sync.h"
#include "platform/notifications/desktop_notifications.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

extern char** environ;

namespace qm::host::services {
namespace {

// Starts a program of the desktop's (found in PATH) from its argument vector and waits only for
// the start: the program goes on by itself.
void runDetached(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // A child that goes on alone: a shell in between exits at once, so nothing is left to reap.
    std::vector<char*> shell{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("\"$@\" &"),
                             const_cast<char*>("sh")};
    shell.insert(shell.end(), argv.begin(), argv.end());
    pid_t child = -1;
    if (::posix_spawn(&child, "/bin/sh", &actions, &attributes, shell.data(), environ) == 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
}

std::uint64_t keyOf(const channel::SecureChannel& channel) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&channel));
}

// Received files go to the user's download folder, created when it is missing, and named in
// the user's folder list (xdg-user-dirs) when nothing named one, so the file manager shows it;
// the temporary folder only when none can be made.
std::string destinationFolder(HostServices& services) {
    auto folder = server::downloadsFolder();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        std::filesystem::create_directories(folder, error);
        if (error) {
            services.log("files: can't create " + folder.string() + " (" + error.message() +
                         "), received files go to the temporary folder");
            return std::filesystem::temp_directory_path(error).string();
        }
        services.log("files: made the download folder " + folder.string());
    }
    if (!server::downloadsFolderNamed()) runDetached({"xdg-user-dirs-update", "--set", "DOWNLOAD", folder.string()});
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
        uploads_.observeReceived([this](const std::string& path) { announceReceived(path); });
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
    // A notification says where the file went, with a button that opens its folder in the file
    // manager; the popover lists it too, which is all a desktop without a notification service
    // shows.
    void announceReceived(const std::string& path) {
        const std::filesystem::path file(path);
        const std::string folder = file.parent_path().string();
        const bool notified = notifications_.post("Received \u201c" + file.filename().string() + "\u201d",
                                                  host::escapedNotificationText("Saved in " + folder),
                                                  {{"open", "Open Folder"}}, [folder](const std::string& key) {
                                                      if (key == "open") runDetached({"xdg-open", folder});
                                                  });
        if (!notified && !toldNoNotifications_) {
            toldNoNotifications_ = true;
            services_.log("files: no notification service takes notifications here; received files show in the popover");
        }
        services_.receivedFiles().add({file.filename().string(), folder, coding::Date::now(), notified});
    }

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
    platform_notifications::DesktopNotifications notifications_{"Quillmere Host"};
    bool toldNoNotifications_ = false;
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
