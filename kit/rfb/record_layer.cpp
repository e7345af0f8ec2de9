/*
 * Turns a plain byte stream into a stream of encrypted records. Outgoing data is cut into bodies,
 * and each is sealed under the next send number, encrypted by the sending chain and written with a
 * two-byte length in front. Incoming records take the reverse path, and bytes that a read did not
 * ask for wait in pending_. Both ciphers chain from one record to the next, so records must be
 * handled once each and in wire order; a bad record therefore ends the layer for good.
 */
#include "kit/rfb/record_layer.h"

#include <algorithm>

#include "kit/wire/wire_reader.h"
#include "platform/crypto/crypto.h"

namespace qm::rfb {

// Both ciphers are built before the object exists, so a bad key or IV comes back as an error and
// no half-made layer can escape. The two chains start alike but then advance independently.
Expected<std::shared_ptr<RecordLayer>, RFBError> RecordLayer::make(std::shared_ptr<ByteStream> transport, ByteView key,
                                                                   ByteView iv, std::uint32_t sendSequence,
                                                                   std::uint32_t receiveSequence) {
    auto sender = CBCStream::make(true, key, iv);
    if (!sender) return unexpected(sender.error());
    auto receiver = CBCStream::make(false, key, iv);
    if (!receiver) return unexpected(receiver.error());
    return std::make_shared<RecordLayer>(std::move(transport), std::move(*sender), std::move(*receiver),
                                         Bytes(key.begin(), key.end()), sendSequence, receiveSequence);
}

RecordLayer::RecordLayer(std::shared_ptr<ByteStream> transport, CBCStream sender, CBCStream receiver, Bytes key,
                         std::uint32_t sendSequence, std::uint32_t receiveSequence)
    : transport_(std::move(transport)),
      sender_(std::move(sender)),
      receiver_(std::move(receiver)),
      sendSeq_(sendSequence),
      recvSeq_(receiveSequence),
      currentKey_(std::move(key)) {}

RecordLayer::~RecordLayer() { crypto::wipe(currentKey_.data(), currentKey_.size()); }

// The flag is set before the transport is closed, so a write that checks it afterwards drops its
// data. This must not take sendLock_, because write() calls it while holding that lock.
void RecordLayer::fail() {
    {
        std::lock_guard state(stateLock_);
        failed_ = true;
    }
    transport_->close();
}

boost::asio::awaitable<Bytes> RecordLayer::readRecord() {
    const std::uint16_t length = co_await transport_->u16();
    // Tested before the body is awaited, so a bad length fails at once: 0 and 20 are refused, 32
    // passes.
    if (length == 0 || length % 16 != 0) {
        fail();
        throw RFBError::protocolError("Bad record");
    }
    const Bytes ciphertext = co_await transport_->read(length);
    Expected<Bytes, RFBError> body = unexpected(RFBError::protocolError("Bad record"));
    {
        // The cipher is picked only after the ciphertext has arrived, so a rekeyReceive() that
        // lands during the wait already applies to this record.
        std::lock_guard state(stateLock_);
        auto plain = receiver_.process(ciphertext);
        if (plain) {
            body = RecordFormat::open(*plain, recvSeq_);
            crypto::wipe(plain->data(), plain->size());
        } else {
            body = unexpected(plain.error());
        }
        if (body) ++recvSeq_;
    }
    // Handled outside the locked block because fail() takes stateLock_ itself.
    if (!body) {
        fail();
        throw body.error();
    }
    co_return std::move(*body);
}

// With 25 bytes pending and 40 wanted, the first pass takes 25, the next record is read, and the
// second pass takes 15 and leaves the rest pending. A count of 0 returns without touching the
// transport.
boost::asio::awaitable<Bytes> RecordLayer::read(std::size_t count) {
    Bytes out;
    while (out.size() < count) {
        {
            std::lock_guard state(stateLock_);
            const std::size_t take = std::min(count - out.size(), pending_.size() - pendingOffset_);
            out.insert(out.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_),
                       pending_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_ + take));
            pendingOffset_ += take;
            // Resetting once everything is consumed keeps used bytes from piling up in front of
            // later records.
            if (pendingOffset_ == pending_.size()) {
                pending_.clear();
                pendingOffset_ = 0;
            }
        }
        if (out.size() < count) {
            Bytes body = co_await readRecord();
            std::lock_guard state(stateLock_);
            // An empty body adds nothing here, and the loop goes on to the next record.
            pending_.insert(pending_.end(), body.begin(), body.end());
        }
    }
    co_return out;
}

// sendLock_ is held for the whole loop, so records reach the transport in sequence order and the
// pieces of one write stay together. For example, 100000 bytes become bodies of 65498 and 34502.
void RecordLayer::write(Bytes data) {
    std::lock_guard send(sendLock_);
    std::size_t offset = 0;
    do {
        const std::size_t take = std::min<std::size_t>(RecordFormat::maxBody, data.size() - offset);
        const ByteView piece(data.data() + offset, take);
        offset += take;
        Expected<Bytes, RFBError> ciphertext = unexpected(RFBError::protocolError("Bad record"));
        {
            std::lock_guard state(stateLock_);
            // Checked for each piece, so a failure during a long write stops the remaining ones.
            if (failed_) return;
            auto plain = RecordFormat::seal(piece, sendSeq_, randomFiller_);
            ++sendSeq_;
            if (plain) {
                ciphertext = sender_.process(*plain);
                crypto::wipe(plain->data(), plain->size());
            }
        }
        if (!ciphertext) {
            // The spent sequence number would make every later record fail the peer's check, so
            // the connection cannot go on: end it rather than lose data silently.
            fail();
            return;
        }
        Bytes record;
        record.reserve(2 + ciphertext->size());
        // The cast cannot truncate: the largest body gives 2 + 65498 + 20 = 65520 bytes with no
        // filler.
        wire::put16(record, static_cast<std::uint16_t>(ciphertext->size()));
        record.insert(record.end(), ciphertext->begin(), ciphertext->end());
        transport_->write(std::move(record));
    } while (offset < data.size());
}

void RecordLayer::close() { transport_->close(); }

// The record was decrypted whole when it arrived, so dropping its unread bytes disturbs neither
// the chain nor recvSeq_, and the next read starts at a record boundary.
void RecordLayer::discardRestOfRecord() {
    std::lock_guard state(stateLock_);
    pending_.clear();
    pendingOffset_ = 0;
}

// Both ciphers are made before any lock is taken or member changed, so a failure leaves both
// directions as they were. Taking sendLock_ puts the switch between whole writes. The sequence
// numbers carry on and do not restart.
Expected<Done, RFBError> RecordLayer::rekey(ByteView key, ByteView iv) {
    auto sender = CBCStream::make(true, key, iv);
    if (!sender) return unexpected(sender.error());
    auto receiver = CBCStream::make(false, key, iv);
    if (!receiver) return unexpected(receiver.error());
    std::lock_guard send(sendLock_);
    std::lock_guard state(stateLock_);
    sender_ = std::move(*sender);
    receiver_ = std::move(*receiver);
    currentKey_.assign(key.begin(), key.end());
    return Done{};
}

Expected<Done, RFBError> RecordLayer::rekeySend(ByteView key, ByteView iv) {
    auto sender = CBCStream::make(true, key, iv);
    if (!sender) return unexpected(sender.error());
    std::lock_guard send(sendLock_);
    std::lock_guard state(stateLock_);
    sender_ = std::move(*sender);
    currentKey_.assign(key.begin(), key.end());
    return Done{};
}

// The sending side is untouched, so sendLock_ is not needed, and currentKey_ keeps the sending
// key.
Expected<Done, RFBError> RecordLayer::rekeyReceive(ByteView key, ByteView iv) {
    auto receiver = CBCStream::make(false, key, iv);
    if (!receiver) return unexpected(receiver.error());
    std::lock_guard state(stateLock_);
    receiver_ = std::move(*receiver);
    return Done{};
}

Bytes RecordLayer::currentKey() const {
    std::lock_guard state(stateLock_);
    return currentKey_;
}

// Both numbers are read under one lock, so they form a consistent pair.
RecordLayer::SequenceNumbers RecordLayer::sequenceNumbers() const {
    std::lock_guard state(stateLock_);
    return {sendSeq_, recvSeq_};
}

bool RecordLayer::failed() const {
    std::lock_guard state(stateLock_);
    return failed_;
}

void RecordLayer::setRandomFillerForTesting(bool random) {
    std::lock_guard state(stateLock_);
    randomFiller_ = random;
}

}  // namespace qm::rfb
