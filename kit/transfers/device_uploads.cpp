#include "kit/transfers/device_uploads.h"

#include "kit/files/launcher_records.h"

namespace qm::transfers {
namespace {

using wire::msg::FileResult;
namespace refusal = wire::msg::file_refusal;

constexpr std::string_view restoreFailedText = "Couldn't restore this transfer.";

FileResult refused(const coding::Uuid& id, std::string_view text) {
    return FileResult{id, std::nullopt, std::string(text)};
}

std::string leaf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void finished(const DeviceUploads::Done& done) {
    if (done) done();
}

}  // namespace

DeviceUploads::DeviceUploads(runtime::Executor& main, FileReceiver& receiver, std::string partialUploads, Log log)
    : main_(main), receiver_(receiver), partialUploads_(std::move(partialUploads)), log_(std::move(log)) {}

DeviceUploads::~DeviceUploads() { *alive_ = false; }

ResumableFiles& DeviceUploads::resumable() {
    if (!resumable_) resumable_ = std::make_unique<ResumableFiles>(main_, receiver_, partialUploads_);
    return *resumable_;
}

bool DeviceUploads::hasPartialUploads() {
    if (!owners_.empty()) return true;
    for (const auto& [id, offer] : resumable().offers()) {
        if (!offer.savedAs) return true;
    }
    return false;
}

bool DeviceUploads::ownedBy(const coding::Uuid& id, std::uint64_t channelKey) const {
    auto it = owners_.find(id);
    return it != owners_.end() && it->second == channelKey;
}

void DeviceUploads::onMain(std::function<void()> work) {
    std::weak_ptr<bool> alive = alive_;
    main_.post([alive, work = std::move(work)] {
        auto still = alive.lock();
        if (still && *still) work();
    });
}

void DeviceUploads::withdraw(const UploadPeer& peer, const coding::Uuid& id) {
    // The files permission was taken away mid-upload: no further byte is written; the upload
    // stays paused for a resume once it is given back, or goes when it cannot be kept.
    owners_.erase(id);
    if (!resumable().pauses(id, peer.owner)) resumable().cancel(id);
    if (peer.isConnected()) peer.send(refused(id, refusal::transfersOff));
}

void DeviceUploads::offer(const UploadPeer& peer, const wire::msg::FileOffer& message, Done done) {
    const auto id = message.id;
    if (!peer.mayUseFiles() || owners_.contains(id)) {
        peer.send(refused(id, refusal::offerUnavailable));
        return finished(done);
    }
    OfferAnswer answer = resumable().offer(id, message.name, message.size, peer.owner);
    auto sendAnswer = [this, peer, done](const OfferAnswer& reply) {
        if (peer.isConnected() && peer.mayUseFiles()) {
            std::visit([&](const auto& m) { peer.send(m); }, reply);
        }
        finished(done);
    };
    const auto* accepted = std::get_if<wire::msg::FileOffset>(&answer);
    if (!accepted) return sendAnswer(answer);
    owners_[id] = peer.channelKey;
    if (accepted->offset == 0) return sendAnswer(answer);
    worker_.post([this, peer, id, answer, sendAnswer, done] {
        auto restored = receiver_.restoreDigest(id);
        onMain([this, peer, id, answer, sendAnswer, done, restored] {
            if (restored) return sendAnswer(answer);
            if (log_) log_("couldn't restore upload " + id.text() + ": " + restored.error().description() + " " +
                           restored.error().detail);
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
    if (!id || !ownedBy(*id, peer.channelKey)) return finished(done);
    if (!peer.mayUseFiles()) {
        withdraw(peer, *id);
        return finished(done);
    }
    worker_.post([this, peer, id = *id, record = std::move(record), done] {
        auto written = receiver_.chunk(record);
        if (written) {
            onMain([done] { finished(done); });
            return;
        }
        onMain([this, peer, id, error = written.error(), done] {
            if (log_) log_("upload " + id.text() + " failed: " + error.description() + " " + error.detail);
            if (ownedBy(id, peer.channelKey)) {
                owners_.erase(id);
                resumable().cancel(id);
                if (peer.isConnected()) peer.send(refused(id, error.description()));
            }
            finished(done);
        });
    });
}

void DeviceUploads::start(const UploadPeer& peer, const wire::msg::FileStart& message) {
    const auto id = message.id;
    if (!peer.mayUseFiles()) return peer.send(refused(id, refusal::transfersOff));
    if (owners_.contains(id) || resumable().hasOffer(id)) return peer.send(refused(id, refusal::uploadInProgress));
    auto started = receiver_.start(id, message.name, message.size, std::nullopt);
    if (!started) {
        if (log_ && !started.error().detail.empty()) log_("upload " + id.text() + ": " + started.error().detail);
        return peer.send(refused(id, started.error().description()));
    }
    owners_[id] = peer.channelKey;
}

void DeviceUploads::end(const UploadPeer& peer, const wire::msg::FileEnd& message, Done done) {
    const auto id = message.id;
    if (!ownedBy(id, peer.channelKey)) return finished(done);
    if (!peer.mayUseFiles()) {
        withdraw(peer, id);
        return finished(done);
    }
    owners_.erase(id);
    // On the worker, behind every chunk of this transfer that is still queued.
    worker_.post([this, peer, id, digest = message.sha256, done] {
        auto stored = receiver_.finish(id, digest);
        onMain([this, peer, id, stored, done] {
            if (!stored) {
                if (log_) log_("upload " + id.text() + " failed: " + stored.error().description() + " " +
                               stored.error().detail);
                resumable().cancel(id);
                if (peer.isConnected()) peer.send(refused(id, stored.error().description()));
                return finished(done);
            }
            const std::string name = leaf(*stored);
            resumable().complete(id, name);
            if (peer.isConnected()) peer.send(FileResult{id, name, std::nullopt});
            if (log_) log_("received file " + name);
            for (const auto& observer : receivedObservers_) observer(*stored);
            finished(done);
        });
    });
}

void DeviceUploads::cancel(const UploadPeer& peer, const wire::msg::FileCancel& message) {
    if (!ownedBy(message.id, peer.channelKey)) return;
    owners_.erase(message.id);
    resumable().cancel(message.id);
}

void DeviceUploads::sessionEnded(std::uint64_t channelKey, const std::string& owner, bool deviceLeaving) {
    std::vector<coding::Uuid> ids;
    for (const auto& [id, key] : owners_) {
        if (key == channelKey) ids.push_back(id);
    }
    for (const auto& id : ids) {
        owners_.erase(id);
        if (deviceLeaving || !resumable().pauses(id, owner)) resumable().cancel(id);
    }
}

void DeviceUploads::filesWithdrawn(const UploadPeer& peer) {
    std::vector<coding::Uuid> ids;
    for (const auto& [id, key] : owners_) {
        if (key == peer.channelKey) ids.push_back(id);
    }
    for (const auto& id : ids) {
        owners_.erase(id);
        resumable().cancel(id);
        if (peer.isConnected()) peer.send(refused(id, refusal::transfersOff));
    }
}

void DeviceUploads::deviceRemoved(const std::string& owner) { resumable().revoke(owner); }

}  // namespace qm::transfers
