/*
 * Keeps a reservation for each upload so that a broken transfer can pick up at the byte it
 * reached. An offer is checked against the known entries and the limits, handed to the receiver,
 * entered in one map and written out with it; pausing, completing and cancelling change the same
 * map and write it again. An entry without an expiry is live; giving it one starts the countdown
 * that a single shared timer and the next offer or lookup act on. On start the map is read back
 * and every entry that was live gets an expiry, since no transfer is running yet.
 */
#include "kit/transfers/resumable_files.h"

#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/coding/json_coding.h"
#include "kit/transfers/transfer_storage.h"
#include "platform/files/files.h"

namespace qm::transfers {
namespace {

// 4 << 20 is 4,194,304 bytes, which leaves 8 KiB of text for each of the 512 offers the table may
// hold.
constexpr std::size_t offersFileLimit = 4 << 20;
// Texts a device gets when this host's own folder or record fails; the details stay here.
constexpr std::string_view cantPrepareText = "Can't prepare the folder for partial uploads.";
constexpr std::string_view cantRecordText = "Can't record this transfer.";

}  // namespace

ResumableFiles::ResumableFiles(runtime::Executor& executor, FileReceiver& receiver, std::string folder)
    : executor_(executor), receiver_(receiver), folder_(std::move(folder)) {
    if (folder_.empty()) return;
    auto text = files::read_plain(folder_ + "/" + std::string(offersFileName), offersFileLimit);
    // A record that can't be read or decoded leaves the table empty, and the host starts without
    // resumable uploads instead of failing.
    if (!text.ok()) return;
    const auto& bytes = *text.value;
    auto decoded = decodeOffers({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!decoded) return;
    offers_ = std::move(*decoded);
    const coding::Date current = now();
    for (auto& [id, offer] : offers_) {
        if (offer.expires) continue;
        // It was live when the host stopped: it keeps its 30 minutes from the last byte written.
        struct stat info {};
        // The file's modification time stands for the last byte received. With that at 12:00, a
        // host starting at 12:20 keeps the offer until 12:30, and one starting at 12:40 drops it
        // just below.
        if (::stat(partialPath(id).c_str(), &info) == 0) {
            const double modified = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
            offer.expires = coding::Date::fromUnixSeconds(modified + keepSeconds);
        } else {
            // No partial file tells when the upload stopped, so the full 1800 s count from this
            // start.
            offer.expires = coding::Date{current.secondsSinceReference + keepSeconds};
        }
    }
    // Must follow the loop, which gives every offer an expiry; for the same reason a non-empty
    // table is enough to need the timer.
    dropExpired();
    if (!offers_.empty()) scheduleExpiry();
}

// A timer callback may still be queued in the executor; it looks at this flag before it touches
// the object.
ResumableFiles::~ResumableFiles() { *alive_ = false; }

// All or nothing: a single key that is not a UUID rejects the whole record.
std::optional<std::map<coding::Uuid, UploadOffer>> ResumableFiles::decodeOffers(std::span<const std::uint8_t> text) {
    auto decoded = coding::decode<std::map<std::string, UploadOffer>>(text);
    if (!decoded) return std::nullopt;
    std::map<coding::Uuid, UploadOffer> out;
    for (auto& [key, offer] : *decoded) {
        auto id = coding::Uuid::parse(key);
        if (!id) return std::nullopt;
        out[*id] = std::move(offer);
    }
    return out;
}

std::vector<std::uint8_t> ResumableFiles::encodeOffers(const std::map<coding::Uuid, UploadOffer>& offers) {
    std::map<std::string, UploadOffer> keyed;
    for (const auto& [id, offer] : offers) keyed.emplace(id.text(), offer);
    auto encoded = coding::encode(keyed);
    return encoded ? std::move(*encoded) : std::vector<std::uint8_t>{'{', '}'};
}

std::string ResumableFiles::partialPath(const coding::Uuid& id) const { return folder_ + "/" + id.text() + ".part"; }

coding::Date ResumableFiles::now() const { return coding::Date::fromSystemClock(executor_.wallNow()); }

wire::msg::FileResult ResumableFiles::refuse(const coding::Uuid& id, std::string text) const {
    return wire::msg::FileResult{id, std::nullopt, std::move(text)};
}

// Answers with the offset to continue at, or with a result that ends the matter. Expired entries
// go first so that they neither match the ID nor count towards the limits.
OfferAnswer ResumableFiles::offer(const coding::Uuid& id, const std::string& name, std::uint64_t size,
                                  const std::string& owner) {
    dropExpired();
    if (auto it = offers_.find(id); it != offers_.end()) {
        UploadOffer& known = it->second;
        // An ID is bound to its owner, name and size; a different value in any of them is refused,
        // so one device can't continue or learn about another's upload.
        if (known.owner != owner || known.name != name || known.size != size) {
            return refuse(id, std::string(wire::msg::file_refusal::idTaken));
        }
        // A device that missed the final answer and offers again gets the saved name instead of
        // sending the file twice.
        if (known.savedAs) return wire::msg::FileResult{id, known.savedAs, std::nullopt};
        // The receiver still holds the upload, so its own count is the offset. Clearing the expiry
        // makes the entry live again, out of reach of dropExpired.
        if (auto held = receiver_.offset(id)) {
            known.expires.reset();
            (void)save();
            return wire::msg::FileOffset{id, *held};
        }
        struct stat info {};
        if (!folder_.empty() && ::lstat(partialPath(id).c_str(), &info) == 0) {
            auto started = receiver_.start(id, name, size, partialPath(id));
            if (!started) return refuse(id, started.error().description());
            known.expires.reset();
            (void)save();
            return wire::msg::FileOffset{id, receiver_.offset(id).value_or(0)};
        }
        // Nothing is left to continue from. The entry goes before the sums below, or its own size
        // would count against the new attempt.
        offers_.erase(it);
    }

    std::uint64_t reserved = 0, ownerReserved = 0;
    std::size_t ownerCount = 0;
    for (const auto& [otherID, other] : offers_) {
        // Completed offers still count as entries but no longer reserve bytes, hence the order of
        // these two lines.
        if (other.owner == owner) ++ownerCount;
        if (other.savedAs) continue;
        reserved += other.size;
        if (other.owner == owner) ownerReserved += other.size;
    }
    // One owner's half is 8 GiB and 256 offers, so a single file of the largest size uses up that
    // owner's bytes. Testing the file size first also keeps a huge announced size out of the
    // additions.
    if (size > maxFileSize || offers_.size() > maxOffers - 1 || reserved + size > maxReserved ||
        ownerCount >= maxOffers / 2 || ownerReserved + size > maxReserved / 2) {
        return refuse(id, std::string(wire::msg::file_refusal::noSpaceReserved));
    }
    // Whatever lies under the partial name is removed before the start, because the answer below
    // promises offset 0.
    if (!folder_.empty()) {
        if (!TransferStorage::prepare(folder_)) return refuse(id, std::string(cantPrepareText));
        ::unlink(partialPath(id).c_str());
    }
    auto started = receiver_.start(id, name, size,
                                   folder_.empty() ? std::nullopt : std::optional<std::string>(partialPath(id)));
    if (!started) return refuse(id, started.error().description());
    offers_[id] = UploadOffer{owner, name, size, std::nullopt, std::nullopt};
    // An upload that isn't on record could not be resumed after a restart, so a failed save takes
    // back the entry, the receiver's state and the file.
    if (!save()) {
        cancel(id);
        return refuse(id, std::string(cantRecordText));
    }
    return wire::msg::FileOffset{id, 0};
}

Expected<Done, ReceiveError> ResumableFiles::restoreDigest(const coding::Uuid& id) { return receiver_.restoreDigest(id); }

bool ResumableFiles::hasOffer(const coding::Uuid& id) {
    dropExpired();
    return offers_.contains(id);
}

// Drops nothing and changes nothing. Gives 0 for an unknown or mismatched offer; when the receiver
// doesn't hold the upload, the size of the partial file on disk is the offset.
std::uint64_t ResumableFiles::offset(const coding::Uuid& id, const std::string& owner, const std::string& name,
                                     std::uint64_t size) const {
    auto it = offers_.find(id);
    if (it == offers_.end() || it->second.owner != owner || it->second.name != name || it->second.size != size) return 0;
    if (auto held = receiver_.offset(id)) return *held;
    struct stat info {};
    if (!folder_.empty() && ::stat(partialPath(id).c_str(), &info) == 0 && info.st_size > 0) {
        return static_cast<std::uint64_t>(info.st_size);
    }
    return 0;
}

bool ResumableFiles::pauses(const coding::Uuid& id, const std::string& owner) {
    auto it = offers_.find(id);
    if (it == offers_.end() || it->second.owner != owner || it->second.savedAs) return false;
    it->second.expires = coding::Date{now().secondsSinceReference + keepSeconds};
    (void)save();
    scheduleExpiry();
    return true;
}

// The entry stays for another 1800 s only to answer repeated offers with the saved name.
void ResumableFiles::complete(const coding::Uuid& id, const std::string& savedAs) {
    auto it = offers_.find(id);
    if (it == offers_.end()) return;
    it->second.savedAs = savedAs;
    it->second.expires = coding::Date{now().secondsSinceReference + keepSeconds};
    (void)save();
    scheduleExpiry();
}

// Works for an unknown ID too: the map and the file removal then simply find nothing.
void ResumableFiles::cancel(const coding::Uuid& id) {
    offers_.erase(id);
    receiver_.cancel(id);
    if (!folder_.empty()) ::unlink(partialPath(id).c_str());
    (void)save();
}

void ResumableFiles::revoke(const std::string& owner) {
    // IDs are copied out first because cancel erases from the map being walked and goes on using
    // the ID afterwards.
    std::vector<coding::Uuid> ids;
    for (const auto& [id, offer] : offers_) {
        if (offer.owner == owner) ids.push_back(id);
    }
    for (const auto& id : ids) cancel(id);
}

void ResumableFiles::dropExpired() {
    const coding::Date current = now();
    std::vector<coding::Uuid> ids;
    for (const auto& [id, offer] : offers_) {
        if (offer.expires && *offer.expires <= current) ids.push_back(id);
    }
    for (const auto& id : ids) cancel(id);
}

// One timer serves all offers, with a fixed delay from when it is set. Set at 0 s, with an upload
// paused at 600 s and due at 2400 s, it fires at 1800 s, finds that offer not yet due, and drops
// it at 3600 s unless an offer or lookup does so earlier.
void ResumableFiles::scheduleExpiry() {
    if (timerPending_) return;
    timerPending_ = true;
    std::weak_ptr<bool> alive = alive_;
    executor_.postAfter(std::chrono::seconds(static_cast<long>(keepSeconds)), [this, alive] {
        auto still = alive.lock();
        if (!still || !*still) return;
        // Cleared first, or the scheduleExpiry call below would return without setting a new
        // timer.
        timerPending_ = false;
        dropExpired();
        for (const auto& [id, offer] : offers_) {
            if (offer.expires) {
                scheduleExpiry();
                break;
            }
        }
    });
}

// Writes the whole table each time; without a folder there is nothing to write and that counts as
// success.
Expected<Done, std::string> ResumableFiles::save() {
    if (folder_.empty()) return Done{};
    if (auto made = TransferStorage::prepare(folder_); !made) return unexpected(made.error().text);
    const auto bytes = encodeOffers(offers_);
    const std::string path = folder_ + "/" + std::string(offersFileName);
    if (auto failed = files::replace_file(path, path + ".new",
                                          {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, 0600, true)) {
        return unexpected(failed->text);
    }
    return Done{};
}

}  // namespace qm::transfers
