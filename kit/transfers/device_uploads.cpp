/*
 * Runs device uploads across two threads: the main executor checks the owner and the permission
 * and sends the answers, and `worker_` does the queued writes and digests and reports back through
 * `onMain`. An upload enters `owners_` through `offer` or `start`, is fed by `data` and leaves it
 * in `end`, on a failure, or when it is stopped. `owners_` and `releasing_` belong to the main
 * executor and `failed_` to the worker, so none of them has a lock. Correct answers depend on the
 * worker's queue order: a job posted later sees the effects of those before it.
 */
#include "kit/transfers/device_uploads.h"

#include "kit/files/file_chunk.h"

namespace qm::transfers {
namespace {

using wire::msg::FileResult;
namespace refusal = wire::msg::file_refusal;

constexpr std::string_view restoreFailedText = "Couldn't restore this transfer.";

FileResult refused(const coding::Uuid& id, std::string_view text) {
    return FileResult{id, std::nullopt, std::string(text)};
}

// "in/a.txt" gives "a.txt"; a path without a slash is returned whole.
std::string leaf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void finished(const DeviceUploads::Done& done) {
    if (done) done();
}

ReceiveError tooManyTransfers() {
    return ReceiveError{ReceiveError::Kind::write, std::string(receive_text::tooManyTransfers), {}};
}

}  // namespace

DeviceUploads::DeviceUploads(runtime::Executor& main, FileReceiver& receiver, std::string partialUploads, Log log)
    : main_(main), receiver_(receiver), partialUploads_(std::move(partialUploads)), log_(std::move(log)) {}

// Work already posted to the main executor finds the flag false and does nothing. Worker jobs
// still run after this body, until `worker_` is joined as the first member destroyed, so the
// members they use have to be declared before it.
DeviceUploads::~DeviceUploads() {
    *alive_ = false;
    idleCheck_.cancel();
}

ResumableFiles& DeviceUploads::resumable() {
    if (!resumable_) resumable_ = std::make_unique<ResumableFiles>(main_, receiver_, partialUploads_);
    return *resumable_;
}

bool DeviceUploads::hasPartialUploads() {
    if (!owners_.empty()) return true;
    // An offer with `savedAs` set is not counted as partial.
    for (const auto& [id, offer] : resumable().offers()) {
        if (!offer.savedAs) return true;
    }
    return false;
}

bool DeviceUploads::ownedBy(const coding::Uuid& id, std::uint64_t channelKey) const {
    auto it = owners_.find(id);
    return it != owners_.end() && it->second.peer.channelKey == channelKey;
}

// Counts by device, not by channel: with 5 uploads on one channel and 3 on another, the device has
// reached its 8.
bool DeviceUploads::holdsShare(const std::string& owner) const {
    std::size_t held = 0;
    for (const auto& [id, owned] : owners_) held += owned.peer.owner == owner ? 1 : 0;
    return held >= perDevice;
}

void DeviceUploads::own(const UploadPeer& peer, const coding::Uuid& id) {
    owners_[id] = Owned{peer, main_.now()};
    armIdleCheck();
}

// Does nothing once the upload has ended or belongs to another channel, which can happen while a
// write is on its way back from the worker.
void DeviceUploads::heard(const coding::Uuid& id, std::uint64_t channelKey) {
    auto it = owners_.find(id);
    if (it != owners_.end() && it->second.peer.channelKey == channelKey) it->second.heard = main_.now();
}

// The flag is read when the work runs, not when it is posted, so work still waiting at destruction
// is dropped together with any `done` it carries.
void DeviceUploads::onMain(std::function<void()> work) {
    std::weak_ptr<bool> alive = alive_;
    main_.post([alive, work = std::move(work)] {
        auto still = alive.lock();
        if (still && *still) work();
    });
}

void DeviceUploads::pause(const coding::Uuid& id, const std::string& owner, bool afterQueuedWrites) {
    // An upload that cannot be kept is cancelled at once, even when `afterQueuedWrites` is set.
    if (!resumable().pauses(id, owner)) return resumable().cancel(id);
    if (!afterQueuedWrites) return receiver_.release(id);
    // Records taken in before the end are still written: the transfer is let go behind them.
    ++releasing_[id];
    worker_.post([this, id] {
        receiver_.release(id);
        onMain([this, id] {
            // The entry stays until the last release has reported back: with two on their way the
            // count goes 2, 1, 0.
            if (auto it = releasing_.find(id); it != releasing_.end() && --it->second == 0) releasing_.erase(it);
        });
    });
}

void DeviceUploads::withdraw(const UploadPeer& peer, const coding::Uuid& id) {
    // The files permission was taken away mid-upload: no further byte is written; the upload
    // stays paused for a resume once it is given back, or goes when it cannot be kept.
    owners_.erase(id);
    pause(id, peer.owner);
    if (peer.isConnected()) peer.send(refused(id, refusal::transfersOff));
}

// One timer serves all uploads, set for the one silent longest. Records that arrive later do not
// move it; it fires, stops whatever is idle and is armed again for the new earliest time.
void DeviceUploads::armIdleCheck() {
    if (idleCheckArmed_ || owners_.empty()) return;
    auto earliest = owners_.begin()->second.heard;
    for (const auto& [id, owned] : owners_) earliest = std::min(earliest, owned.heard);
    // Heard at 10 s and 25 s with the time now 30 s, the wait is 10 + 60 - 30 = 40 s. An overdue
    // upload gives zero instead of a negative delay.
    const auto delay = std::max(runtime::Duration::zero(), earliest + idleLimit - main_.now());
    idleCheckArmed_ = true;
    std::weak_ptr<bool> alive = alive_;
    idleCheck_ = main_.postAfter(delay, [this, alive] {
        auto still = alive.lock();
        if (!still || !*still) return;
        // Cleared before `armIdleCheck` runs again, which would otherwise return at once and leave
        // no timer.
        idleCheckArmed_ = false;
        stopIdleUploads();
        armIdleCheck();
    });
}

void DeviceUploads::stopIdleUploads() {
    const auto now = main_.now();
    std::vector<coding::Uuid> idle;
    for (const auto& [id, owned] : owners_) {
        // Includes the exact limit, the moment the timer is set for; with a strict comparison that
        // check would stop nothing and arm itself again with no delay.
        if (now - owned.heard >= idleLimit) idle.push_back(id);
    }
    for (const auto& id : idle) {
        // A copy, because the erase destroys the table's peer while it is still needed for the
        // answer. The ids were collected first so that no entry is erased during the walk.
        const UploadPeer peer = owners_[id].peer;
        owners_.erase(id);
        if (log_) log_("upload " + id.text() + " stopped: nothing arrived for " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idleLimit).count()) + " s");
        pause(id, peer.owner);
        if (peer.isConnected()) peer.send(refused(id, idleText));
    }
}

void DeviceUploads::offer(const UploadPeer& peer, const wire::msg::FileOffer& message, Done done) {
    const auto id = message.id;
    if (releasing_.contains(id)) {
        // A session that ended a moment ago still has writes of this upload queued: the offer is
        // answered once they are on disk and the transfer was let go, from where they end.
        worker_.post([this, peer, message, done] { onMain([this, peer, message, done] { offer(peer, message, done); }); });
        // `done` is not called here; the repeated `offer` takes it along and checks everything
        // afresh.
        return;
    }
    if (!peer.mayUseFiles() || owners_.contains(id)) {
        peer.send(refused(id, refusal::offerUnavailable));
        return finished(done);
    }
    if (holdsShare(peer.owner)) {
        peer.send(refused(id, tooManyTransfers().description()));
        return finished(done);
    }
    OfferAnswer answer = resumable().offer(id, message.name, message.size, peer.owner);
    auto sendAnswer = [this, peer, done](const OfferAnswer& reply) {
        // Read again because a digest rebuild may lie between the offer and this answer. `done`
        // follows whether or not anything was sent.
        if (peer.isConnected() && peer.mayUseFiles()) {
            std::visit([&](const auto& m) { peer.send(m); }, reply);
        }
        finished(done);
    };
    const auto* accepted = std::get_if<wire::msg::FileOffset>(&answer);
    if (!accepted) return sendAnswer(answer);
    // Ownership is taken before the digest is rebuilt, so the upload already counts towards the
    // device's share and a second offer of the same id is refused meanwhile.
    own(peer, id);
    // At offset 0 there are no earlier bytes to digest. At 4096, say, the digest of what is on
    // disk is rebuilt first, and the device hears the offset only after that.
    if (accepted->offset == 0) return sendAnswer(answer);
    worker_.post([this, peer, id, answer, sendAnswer, done] {
        auto restored = receiver_.restoreDigest(id);
        onMain([this, peer, id, answer, sendAnswer, done, restored] {
            if (restored) return sendAnswer(answer);
            if (log_) log_("couldn't restore upload " + id.text() + ": " + restored.error().description() + " " +
                           restored.error().detail);
            // If the upload was stopped during the rebuild, whoever stopped it has dealt with it,
            // and only `done` is left to call.
            if (ownedBy(id, peer.channelKey)) {
                owners_.erase(id);
                resumable().cancel(id);
                if (peer.isConnected()) peer.send(refused(id, restoreFailedText));
            }
            finished(done);
        });
    });
}

void DeviceUploads::data(const UploadPeer& peer, std::vector<std::uint8_t> record, Done done) {
    const auto id = files::FileSender::chunkID(record);
    // A record with no readable id, or for an upload of another channel, is dropped without an
    // answer, but `done` still runs so that the receive loop goes on.
    if (!id || !ownedBy(*id, peer.channelKey)) return finished(done);
    if (!peer.mayUseFiles()) {
        withdraw(peer, *id);
        return finished(done);
    }
    heard(*id, peer.channelKey);
    worker_.post([this, peer, id = *id, record = std::move(record), done] {
        // An earlier record of this upload failed: the ones behind it are dropped unread.
        if (failed_.contains(id)) return onMain([done] { finished(done); });
        auto written = receiver_.chunk(record);
        if (written) {
            onMain([this, id, key = peer.channelKey, done] {
                // The idle time restarts when the write ends as well as on arrival, so a record's
                // wait in the queue is not added to the silence after it.
                heard(id, key);
                finished(done);
            });
            return;
        }
        // Dropped here, before a fileEnd queued behind this record can store the file. An upload
        // the receiver no longer holds was stopped on the main executor already.
        if (written.error().kind != ReceiveError::Kind::unknownTransfer) {
            receiver_.cancel(id);
            failed_.emplace(id, written.error());
        }
        onMain([this, peer, id, error = written.error(), done] {
            if (log_) log_("upload " + id.text() + " failed: " + error.description() + " " + error.detail);
            // If `end` has already removed the owner, its job was queued ahead of the erase below;
            // it finds the entry in `failed_` and gives the answer, so the device hears of the
            // failure once.
            if (ownedBy(id, peer.channelKey)) {
                owners_.erase(id);
                resumable().cancel(id);
                if (peer.isConnected()) peer.send(refused(id, error.description()));
            }
            // Answered now, or by the fileEnd already queued behind it.
            worker_.post([this, id] { failed_.erase(id); });
            finished(done);
        });
    });
}

void DeviceUploads::start(const UploadPeer& peer, const wire::msg::FileStart& message) {
    const auto id = message.id;
    if (!peer.mayUseFiles()) return peer.send(refused(id, refusal::transfersOff));
    // A paused offer blocks its id too, although no channel owns it at the moment.
    if (owners_.contains(id) || resumable().hasOffer(id)) return peer.send(refused(id, refusal::uploadInProgress));
    if (holdsShare(peer.owner)) return peer.send(refused(id, tooManyTransfers().description()));
    // Ownership follows only after the receiver accepts, so a refused start leaves no entry and
    // uses up no place.
    auto started = receiver_.start(id, message.name, message.size, std::nullopt);
    if (!started) {
        if (log_ && !started.error().detail.empty()) log_("upload " + id.text() + ": " + started.error().detail);
        return peer.send(refused(id, started.error().description()));
    }
    own(peer, id);
}

void DeviceUploads::end(const UploadPeer& peer, const wire::msg::FileEnd& message, Done done) {
    const auto id = message.id;
    if (!ownedBy(id, peer.channelKey)) return finished(done);
    if (!peer.mayUseFiles()) {
        withdraw(peer, id);
        return finished(done);
    }
    // Removed before the job is queued: later messages for this id find no owner, and neither the
    // idle check nor the end of the session stops a file that is being finished.
    owners_.erase(id);
    // On the worker, behind every chunk of this transfer that is still queued.
    worker_.post([this, peer, id, digest = message.sha256, done] {
        // A record of it failed on the way: that failure is the one answer.
        auto failure = failed_.extract(id);
        auto stored = failure ? Expected<std::string, ReceiveError>(unexpected(std::move(failure.mapped())))
                              : receiver_.finish(id, digest);
        onMain([this, peer, id, stored, done] {
            if (!stored) {
                if (log_) log_("upload " + id.text() + " failed: " + stored.error().description() + " " +
                               stored.error().detail);
                resumable().cancel(id);
                if (peer.isConnected()) peer.send(refused(id, stored.error().description()));
                return finished(done);
            }
            // The device is told only the last part of the path, while the observers get all of
            // it. Both the completion and the observers go ahead when the peer has disconnected.
            const std::string name = leaf(*stored);
            resumable().complete(id, name);
            if (peer.isConnected()) peer.send(FileResult{id, name, std::nullopt});
            if (log_) log_("received file " + name);
            for (const auto& observer : receivedObservers_) observer(*stored);
            finished(done);
        });
    });
}

// Sends no answer, and a cancel from a channel that does not own the upload is ignored.
void DeviceUploads::cancel(const UploadPeer& peer, const wire::msg::FileCancel& message) {
    if (!ownedBy(message.id, peer.channelKey)) return;
    owners_.erase(message.id);
    resumable().cancel(message.id);
}

void DeviceUploads::sessionEnded(std::uint64_t channelKey, const std::string& owner, bool deviceLeaving) {
    std::vector<coding::Uuid> ids;
    for (const auto& [id, owned] : owners_) {
        if (owned.peer.channelKey == channelKey) ids.push_back(id);
    }
    for (const auto& id : ids) {
        owners_.erase(id);
        // A device that is leaving will not resume, so its uploads are cancelled; for others the
        // records already queued are written first, and a later offer can go on from there.
        if (deviceLeaving) resumable().cancel(id);
        else pause(id, owner, true);
    }
}

// Cancels where `withdraw` pauses, so nothing is left to resume; each upload gets its own refusal.
void DeviceUploads::filesWithdrawn(const UploadPeer& peer) {
    std::vector<coding::Uuid> ids;
    for (const auto& [id, owned] : owners_) {
        if (owned.peer.channelKey == peer.channelKey) ids.push_back(id);
    }
    for (const auto& id : ids) {
        owners_.erase(id);
        resumable().cancel(id);
        if (peer.isConnected()) peer.send(refused(id, refusal::transfersOff));
    }
}

// Acts on the offers alone and leaves `owners_` as it is.
void DeviceUploads::deviceRemoved(const std::string& owner) { resumable().revoke(owner); }

}  // namespace qm::transfers
