// The encrypted record layer: after the high-performance login both directions of a connection
// travel in AES-128-CBC records with a SHA-1 trailer (format in record_codec.h). It wraps the
// transport byte stream and is itself a record byte stream, so the remote-screen client reads and
// writes through it unchanged; keys can be replaced for both directions or for one.
//
// Threads: reads run on the transport's executor, one at a time; write(), close() and the rekeys
// may come from any thread. Locks: sendLock (each write, and rekeys of the sending side) is taken
// before stateLock (cryptors, sequence numbers, pending bytes, current key); stateLock is never
// held across a transport call, and no lock is held while a read waits.
//
// A bad length, a failed decryption or a failed check closes the transport and leaves the layer
// failed; so does a record that cannot be sealed (its sequence number is spent, so every later
// record would fail the peer's check). A failed layer drops writes; it is never reopened.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kit/coding/expected.h"
#include "kit/rfb/byte_stream.h"
#include "kit/rfb/record_codec.h"
#include "kit/coding/rfb_error.h"

namespace qm::rfb {

class RecordLayer : public RecordByteStream {
public:
    using Rekey = rfb::Rekey;
    static Expected<Bytes, RFBError> wrap(const Rekey& rekey, ByteView wrapKey) { return Rekey::wrap(rekey, wrapKey); }
    static Expected<Rekey, RFBError> unwrap(ByteView message, ByteView wrapKey) { return Rekey::unwrap(message, wrapKey); }
    static Bytes srpWrapKey(ByteView sessionKey) { return Rekey::srpWrapKey(sessionKey); }

    struct SequenceNumbers {
        std::uint32_t send = 0;
        std::uint32_t receive = 0;
        friend bool operator==(const SequenceNumbers&, const SequenceNumbers&) = default;
    };

    // Both directions start from the same 16-byte key and IV.
    static Expected<std::shared_ptr<RecordLayer>, RFBError> make(std::shared_ptr<ByteStream> transport, ByteView key,
                                                                 ByteView iv, std::uint32_t sendSequence = 0,
                                                                 std::uint32_t receiveSequence = 0);

    // Exactly `count` body bytes, reading further records as needed. Throws RFBError for a bad
    // record (after closing the transport) and passes the transport's own errors on.
    boost::asio::awaitable<Bytes> read(std::size_t count) override;
    // The next record's body; leaves the pending bytes alone.
    boost::asio::awaitable<Bytes> readRecord();
    // Sends the bytes as records of at most RecordFormat::maxBody body bytes (an empty write still
    // sends one empty record).
    void write(Bytes data) override;
    void close() override;
    void discardRestOfRecord() override;

    Expected<Done, RFBError> rekey(ByteView key, ByteView iv);
    Expected<Done, RFBError> rekeySend(ByteView key, ByteView iv);
    Expected<Done, RFBError> rekeyReceive(ByteView key, ByteView iv);

    // A copy of the key last installed for sending: the wrap key of the next rekey message.
    Bytes currentKey() const;
    SequenceNumbers sequenceNumbers() const;
    bool failed() const;

    // Zero filler instead of random bytes, so tests can predict ciphertexts.
    void setRandomFillerForTesting(bool random);

    RecordLayer(std::shared_ptr<ByteStream> transport, CBCStream sender, CBCStream receiver, Bytes key,
                std::uint32_t sendSequence, std::uint32_t receiveSequence);
    ~RecordLayer() override;

private:
    void fail();

    const std::shared_ptr<ByteStream> transport_;
    std::mutex sendLock_;
    mutable std::mutex stateLock_;
    CBCStream sender_;
    CBCStream receiver_;
    std::uint32_t sendSeq_;
    std::uint32_t recvSeq_;
    Bytes pending_;
    std::size_t pendingOffset_ = 0;
    Bytes currentKey_;
    bool randomFiller_ = true;
    bool failed_ = false;
};

}  // namespace qm::rfb
