// The reservations ("offers") of files devices upload, kept so that an upload broken off by a
// lost connection or a restart of the host continues at the byte it reached. Partial files
// live under stable names ("<ID>.part") in one folder beside "offers.json", which records every
// offer. A paused or completed offer is dropped 1800 s after it stopped being live, with its
// partial file. Limits: 8 GiB per file; 16 GiB reserved and 512 offers in all, of which one
// owner may hold at most half, so one device cannot block the others.
// Main executor only; the digest rebuild of restoreDigest touches only the receiver, which
// locks itself, and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kit/coding/date.h"
#include "kit/coding/expected.h"
#include "kit/coding/uuid.h"
#include "kit/runtime/executor.h"
#include "kit/transfers/file_receiver.h"
#include "kit/wire/state_messages.h"

namespace qm::transfers {

// An upload as "offers.json" records it.
struct UploadOffer {
    std::string owner;  // the uploading device's key fingerprint
    std::string name;   // as the device announced it, unsanitised
    std::uint64_t size = 0;
    std::optional<std::string> savedAs;  // once completed
    std::optional<coding::Date> expires;  // absent while live

    static constexpr std::string_view codingName = "Offer";
    static constexpr auto codingFields() {
        using Self = UploadOffer;
        return coding::fieldList(QM_FIELD("owner", owner), QM_FIELD("name", name), QM_FIELD("size", size),
                                 QM_FIELD("savedAs", savedAs), QM_FIELD("expires", expires));
    }
    QM_RECORD_EQUALITY(UploadOffer)
};

using OfferAnswer = std::variant<wire::msg::FileOffset, wire::msg::FileResult>;

class ResumableFiles {
public:
    static constexpr std::uint64_t maxFileSize = 8'589'934'592ull;
    static constexpr std::uint64_t maxReserved = 17'179'869'184ull;
    static constexpr std::size_t maxOffers = 512;
    static constexpr double keepSeconds = 1800;
    static constexpr std::string_view offersFileName = "offers.json";

    // `folder` empty: offers live in memory only. Otherwise "offers.json" there is read now.
    ResumableFiles(runtime::Executor& executor, FileReceiver& receiver, std::string folder);
    ~ResumableFiles();
    ResumableFiles(const ResumableFiles&) = delete;
    ResumableFiles& operator=(const ResumableFiles&) = delete;

    // The text of "offers.json" read into offers; none when it is not a valid record map.
    static std::optional<std::map<coding::Uuid, UploadOffer>> decodeOffers(std::span<const std::uint8_t> text);
    static std::vector<std::uint8_t> encodeOffers(const std::map<coding::Uuid, UploadOffer>& offers);

    OfferAnswer offer(const coding::Uuid& id, const std::string& name, std::uint64_t size, const std::string& owner);
    // Rebuilds the running digest of the bytes already held (blocking; any thread).
    Expected<Done, ReceiveError> restoreDigest(const coding::Uuid& id);
    bool hasOffer(const coding::Uuid& id);
    std::uint64_t offset(const coding::Uuid& id, const std::string& owner, const std::string& name, std::uint64_t size) const;
    // True when the upload stays resumable; false when the caller must cancel it.
    bool pauses(const coding::Uuid& id, const std::string& owner);
    void complete(const coding::Uuid& id, const std::string& savedAs);
    void cancel(const coding::Uuid& id);
    void revoke(const std::string& owner);

    std::string partialPath(const coding::Uuid& id) const;
    const std::map<coding::Uuid, UploadOffer>& offers() const { return offers_; }

private:
    coding::Date now() const;
    void dropExpired();
    void scheduleExpiry();
    Expected<Done, std::string> save();
    wire::msg::FileResult refuse(const coding::Uuid& id, std::string text) const;

    runtime::Executor& executor_;
    FileReceiver& receiver_;
    std::string folder_;
    std::map<coding::Uuid, UploadOffer> offers_;
    bool timerPending_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::transfers
