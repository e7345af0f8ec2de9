/*
 * Runs batches of transport messages through the cipher, one job per message, over job lists
 * reused from batch to batch. For opening, jobs are queued, decrypted by run() or run_here() into
 * buffers of their own, then looked up by find(), after which take() may carry a buffer off.
 * Sealing queues jobs the same way and encrypts them in place. Jobs hold plain pointers to keys
 * and message bytes: keys_ keeps the former alive until clear(), the caller the latter.
 */
#include "core/wg/open_ahead.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "core/wg/crypto_workers.h"
#include "core/wg/messages.h"
#include "platform/bytes/byte_order.h"

namespace quillmere_net::wg {

namespace c = qm::crypto;

namespace {

// Each thread keeps the prepared cipher states of the few keys it opened with last.
c::ChaChaPolyKey& cipher_for(const OpenKey& key) {
    struct Slot {
        std::uint64_t serial = 0;
        std::optional<c::ChaChaPolyKey> cipher;
    };
    thread_local std::array<Slot, 8> slots;
    thread_local std::size_t victim = 0;
    // Matched by serial, not by address, since a new key may be allocated where a freed one lay.
    for (auto& s : slots)
        if (s.cipher && s.serial == key.serial) return *s.cipher;
    Slot& s = slots[victim];
    // Slots are replaced in turn, so a ninth key evicts the first even if that was used last.
    victim = (victim + 1) % slots.size();
    s.cipher.reset();
    s.cipher.emplace(key.key.bytes());
    // Written last: if building the cipher throws, the slot is left empty and its old serial
    // cannot match.
    s.serial = key.serial;
    return *s.cipher;
}

}  // namespace

void OpenAhead::add(const std::shared_ptr<const OpenKey>& key, std::span<const std::uint8_t> message) {
    if (message.size() < transport_overhead) return;
    // Only the last key is compared, so jobs under A, A, B, A hold three references.
    if (keys_.empty() || keys_.back() != key) keys_.push_back(key);
    if (jobs_.size() <= used_) jobs_.emplace_back();
    Job& job = jobs_[used_++];
    job.key = key.get();
    job.message = message;
    job.result = {};
}

void OpenAhead::add_known(std::span<const std::uint8_t> datagram, const ReceiveKeys& keys) {
    if (datagram.size() < transport_overhead || qm::bytes::le32(datagram.data()) != 4) return;
    const std::uint32_t index = qm::bytes::le32(datagram.data() + transport_field::receiver);
    // Needs `keys` sorted by index; in an unsorted list a session could be missed.
    const auto it = std::lower_bound(keys.begin(), keys.end(), index,
                                     [](const ReceiveKeys::value_type& e, std::uint32_t i) { return e.first < i; });
    if (it != keys.end() && it->first == index) add(it->second, datagram);
}

void OpenAhead::open(std::size_t i) {
    Job& job = jobs_[i];
    const std::size_t plain = job.message.size() - transport_overhead;
    // Never shrinks, so `out` may be longer than this plaintext; result.plain carries the true
    // length.
    if (job.out.size() < plain) job.out.resize(plain);
    std::uint8_t nonce[c::chacha_nonce_size] = {};
    // The counter is little-endian in the message and in the nonce alike, so its bytes are copied
    // as they lie, after four zero bytes.
    std::memcpy(nonce + 4, job.message.data() + transport_field::counter, 8);
    const bool ok = cipher_for(*job.key).open(job.out.data(), nonce, {}, job.message.subspan(transport_field::payload));
    job.result.authentic = ok;
    job.result.plain = std::span<std::uint8_t>(job.out.data(), plain);
}

void OpenAhead::run(CryptoWorkers& workers) {
    workers.run(used_, [this](std::size_t i) { open(i); });
}

void OpenAhead::run_here() {
    for (std::size_t i = 0; i < used_; ++i) open(i);
}

void OpenAhead::swap(OpenAhead& other) noexcept {
    jobs_.swap(other.jobs_);
    keys_.swap(other.keys_);
    std::swap(used_, other.used_);
    std::swap(searched_, other.searched_);
    std::swap(found_, other.found_);
}

const OpenAhead::Result* OpenAhead::find(std::span<const std::uint8_t> message, std::uint64_t serial) {
    // Usually the next one in line; a message handled out of line is searched for once around.
    for (std::size_t n = 0; n < used_; ++n) {
        // With four jobs and searched_ at 2, the order is 2, 3, 0, 1.
        const std::size_t i = (searched_ + n) % used_;
        const Job& job = jobs_[i];
        // Compares address and length, not content: the caller must pass the very span it queued.
        if (job.message.data() != message.data() || job.message.size() != message.size()) continue;
        searched_ = (i + 1) % used_;
        if (job.key->serial != serial) return nullptr;
        found_ = i;
        return &job.result;
    }
    return nullptr;
}

bool OpenAhead::take(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& buffer) {
    if (found_ >= used_ || packet.empty()) return false;
    Job& job = jobs_[found_];
    if (!job.result.authentic || packet.data() != job.out.data() || packet.size() > job.result.plain.size())
        return false;
    // Swapping moves no bytes, and the resize can only shrink, so `packet` still points at the
    // same bytes, now owned by `buffer`.
    job.out.swap(buffer);
    buffer.resize(packet.size());
    job.result = {};
    found_ = SIZE_MAX;
    return true;
}

void OpenAhead::clear() {
    // The jobs stay for their buffers, but their key pointers must not outlive the references
    // dropped next.
    for (std::size_t i = 0; i < used_; ++i) jobs_[i].key = nullptr;
    keys_.clear();
    used_ = 0;
    searched_ = 0;
    found_ = SIZE_MAX;
}

void SealLater::add(const std::shared_ptr<const OpenKey>& key, std::uint8_t* payload, std::size_t padded,
                    std::uint64_t counter) {
    if (keys_.empty() || keys_.back() != key) keys_.push_back(key);
    if (jobs_.size() <= used_) jobs_.emplace_back();
    Job& job = jobs_[used_++];
    job.key = key.get();
    job.payload = payload;
    job.padded = padded;
    job.counter = counter;
    job.sealed = false;
}

void SealLater::run(CryptoWorkers& workers) {
    workers.run(used_, [this](std::size_t i) {
        Job& job = jobs_[i];
        std::uint8_t nonce[c::chacha_nonce_size] = {};
        // Low byte first: counter 0x0102 puts 2 in nonce[4] and 1 in nonce[5].
        for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<std::uint8_t>(job.counter >> (8 * b));
        job.sealed = cipher_for(*job.key).seal(job.payload, nonce, {}, {job.payload, job.padded});
    });
}

void SealLater::clear() {
    for (std::size_t i = 0; i < used_; ++i) jobs_[i].key = nullptr;
    keys_.clear();
    used_ = 0;
}

}  // namespace quillmere_net::wg
