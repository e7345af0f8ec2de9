// The host's side of files devices send: the offer handshake with resumption, the routing of
// file-data records to their transfer, fileStart, fileEnd and fileCancel, and what happens to
// a channel's uploads when its session ends. One owner table ties each running upload to the
// channel that started it; records of any other channel are dropped. The files permission is
// checked again on every record and on fileEnd, so a withdrawn permission stops the writes.
//
// The host server calls it from its main executor, once per message or record of a connected
// device, with the channel as an UploadPeer; replies leave through the peer's `send`. Disk work
// (chunk writes, digest rebuilds, the final move) runs in order on one worker thread; each step
// calls `done` on the main executor once it has finished, so a receive loop that reads the
// next event only then keeps a channel's records strictly one after another. A record that
// fails drops its upload at once on the worker, so a fileEnd behind it always hears that
// failure, whatever the order in which the answers reach the main executor.
//
// Places: one device holds at most `perDevice` running uploads, so that it cannot take every
// place of the receiver; an upload that hears nothing for `idleLimit` stops and frees its place
// (an offered one stays paused for a resume).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/runtime/executor.h"
#include "kit/runtime/serial_queue.h"
#include "kit/transfers/file_receiver.h"
#include "kit/transfers/resumable_files.h"
#include "kit/wire/wire_message.h"

namespace qm::transfers {

// One device channel as the uploads see it.
struct UploadPeer {
    std::uint64_t channelKey = 0;
    std::string owner;  // the device's key fingerprint
    std::function<void(const wire::WireMessage&)> send;
    std::function<bool()> isConnected;
    std::function<bool()> mayUseFiles;  // the device's files permission, read now
};

class DeviceUploads {
public:
    static constexpr std::size_t perDevice = 8;
    static constexpr runtime::Duration idleLimit = std::chrono::seconds(60);
    static constexpr std::string_view idleText = "Nothing arrived for this transfer for a minute.";

    using Done = std::function<void()>;
    using Log = std::function<void(const std::string&)>;

    // `partialUploads` is the folder of resumable partial files ("" keeps offers in memory).
    DeviceUploads(runtime::Executor& main, FileReceiver& receiver, std::string partialUploads, Log log);
    ~DeviceUploads();
    DeviceUploads(const DeviceUploads&) = delete;
    DeviceUploads& operator=(const DeviceUploads&) = delete;

    void offer(const UploadPeer& peer, const wire::msg::FileOffer& message, Done done = {});
    void data(const UploadPeer& peer, std::vector<std::uint8_t> record, Done done = {});
    void start(const UploadPeer& peer, const wire::msg::FileStart& message);
    void end(const UploadPeer& peer, const wire::msg::FileEnd& message, Done done = {});
    void cancel(const UploadPeer& peer, const wire::msg::FileCancel& message);
    // The channel's session ended: its uploads pause for a later resume, or are cancelled
    // when they cannot be kept or the device is leaving for good.
    void sessionEnded(std::uint64_t channelKey, const std::string& owner, bool deviceLeaving);
    // The device lost the files permission: every upload this channel owns ends with its
    // partial file, and the device hears that transfers are off.
    void filesWithdrawn(const UploadPeer& peer);
    // The device was removed: every offer it holds goes.
    void deviceRemoved(const std::string& owner);

    // Called on the main executor with the path of each file received whole.
    void observeReceived(std::function<void(const std::string& path)> observer) {
        receivedObservers_.push_back(std::move(observer));
    }

    bool isOwned(const coding::Uuid& id) const { return owners_.contains(id); }
    // True while some upload (owned or paused) is kept: the host should not quit silently.
    bool hasPartialUploads();
    ResumableFiles& resumable();

private:
    struct Owned {
        UploadPeer peer;
        runtime::ContinuousTime heard;  // the start, or the last record that came or was written
    };

    bool ownedBy(const coding::Uuid& id, std::uint64_t channelKey) const;
    bool holdsShare(const std::string& owner) const;
    void own(const UploadPeer& peer, const coding::Uuid& id);
    void heard(const coding::Uuid& id, std::uint64_t channelKey);
    // Ends an upload's run without an answer: an offered one stays paused for a resume and gives
    // its receiver place back; any other goes with its partial file. `afterQueuedWrites` lets the
    // records already queued for the worker be written first (the session ended, the device did
    // not stop the upload); otherwise none of them is written.
    void pause(const coding::Uuid& id, const std::string& owner, bool afterQueuedWrites = false);
    void withdraw(const UploadPeer& peer, const coding::Uuid& id);
    void armIdleCheck();
    void stopIdleUploads();
    void onMain(std::function<void()> work);

    runtime::Executor& main_;
    FileReceiver& receiver_;
    std::string partialUploads_;
    Log log_;
    std::unique_ptr<ResumableFiles> resumable_;
    std::map<coding::Uuid, Owned> owners_;
    // Paused uploads whose transfer the worker lets go once their queued writes are done, with
    // the count of such releases on their way; an offer for one waits for them.
    std::map<coding::Uuid, int> releasing_;
    std::vector<std::function<void(const std::string& path)>> receivedObservers_;
    runtime::TimerHandle idleCheck_;
    bool idleCheckArmed_ = false;
    // Worker thread only: uploads whose record failed there, with the failure, until the main
    // executor has answered it (or a fileEnd behind it does).
    std::map<coding::Uuid, ReceiveError> failed_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    runtime::SerialQueue worker_{"file writes"};  // last: drained and joined first
};

}  // namespace qm::transfers
