// The encrypted record layer: its records as an independent Python reader sees them, two layers
// talking across rekeys, tampered, replayed and malformed records, partial reads, rekey messages
// and the recorded-stream tap.
#include "kit/rfb/record_layer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kit/rfb/memory_byte_stream.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/digests.h"
#include "tests/kit/rfb/rfb_test_support.h"
#include "tests/kit/rfb/test_hex.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace qm::rfb {
namespace {

using test::hex;
using test::toHex;

// Every Pair starts from this key and IV, so any two of them can read each other's records as long
// as their sequence numbers match.
const Bytes kKey = hex("000102030405060708090a0b0c0d0e0f");
const Bytes kIv = hex("f0e0d0c0b0a090807060504030201000");

Bytes randomBytes(std::size_t n) {
    Bytes b(n);
    crypto::random_bytes(b);
    return b;
}

// One layer together with its in-memory transport, not two ends of a connection. The test keeps
// its own handle on the transport to see what was written and to feed in what should arrive. The
// arguments are the starting sequence numbers for sending and receiving.
struct Pair {
    std::shared_ptr<MemoryByteStream> wire = std::make_shared<MemoryByteStream>();
    std::shared_ptr<RecordLayer> layer;
    explicit Pair(std::uint32_t send = 0, std::uint32_t receive = 0) {
        layer = *RecordLayer::make(wire, kKey, kIv, send, receive);
    }
};

// Moves what `from` wrote into `to`'s transport, one record per fed block.
void deliver(Pair& from, Pair& to) {
    to.wire->feed(from.wire->written());
    // Written bytes pile up until cleared; left in place, the next call would deliver the old
    // records again and the receiver would refuse them as replays.
    from.wire->clearWritten();
}

// Splits written bytes into whole records (length field included).
std::vector<Bytes> records(const Bytes& stream) {
    std::vector<Bytes> out;
    // The length is two bytes, high byte first, and does not count itself: 00 20 announces 32
    // bytes, so the next record starts 34 bytes further on. The stream must end on a record
    // boundary, since the end of a record is not checked against it.
    for (std::size_t at = 0; at + 2 <= stream.size();) {
        const std::size_t length = static_cast<std::size_t>(stream[at]) << 8 | stream[at + 1];
        out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                         stream.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
        at += 2 + length;
    }
    return out;
}

TEST(RecordLayer, PythonReaderOpensWhatWeWrite) {
    QM_REQUIRE_PROGRAM("python3");
    Pair a;
    // The sizes sit at the edges of the format. A record carries 22 bytes besides the body and is
    // filled up to a multiple of 16, so 10 bytes fit in 32 while 11 need 48. The largest body,
    // 65498, gives 65520, the last multiple of 16 that a two-byte length can express.
    const std::vector<Bytes> bodies = {{}, randomBytes(10), randomBytes(11), randomBytes(65499), test::text("hello")};
    for (const Bytes& body : bodies) a.layer->write(body);
    qm::test::TempDir dir;
    {
        // The inner scope closes the stream, which flushes it to disk before Python reads the
        // file.
        std::ofstream out(dir.file("stream"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(a.wire->written().data()),
                  static_cast<std::streamsize>(a.wire->written().size()));
    }
    const auto result = qm::test::run({"python3", qm::test::sourcePath("tests/kit/rfb/oracles/record_open.py"), toHex(kKey),
                                       toHex(kIv), dir.file("stream")});
    // The skip status is looked at first, because the assertion after it would report it as a
    // failure.
    if (result.exit_status == 3) GTEST_SKIP() << result.output;
    ASSERT_EQ(result.exit_status, 0) << result.output;
    // 65,499 body bytes leave as a full record of 65,498 and a one-byte record.
    const std::vector<std::pair<int, std::string>> expected = {
        {32, "-"},
        {32, toHex(bodies[1])},
        {48, toHex(bodies[2])},
        {65520, toHex(Bytes(bodies[3].begin(), bodies[3].end() - 1))},
        {32, toHex(Bytes(bodies[3].end() - 1, bodies[3].end()))},
        {32, toHex(bodies[4])},
    };
    std::istringstream lines(result.output);
    // An empty body is printed as "-" so that each line still has two fields for the extraction to
    // read.
    for (const auto& [size, body] : expected) {
        int gotSize = 0;
        std::string gotBody;
        lines >> gotSize >> gotBody;
        EXPECT_EQ(gotSize, size);
        EXPECT_EQ(gotBody, body);
    }
    // Five bodies became six records because the long one was split. Nothing has been received.
    EXPECT_EQ(a.layer->sequenceNumbers(), (RecordLayer::SequenceNumbers{6, 0}));
}

TEST(RecordLayer, TwoLayersTalkAcrossRekeys) {
    // The numbers are crossed over: what one side sends with, the other must expect, 7 in one
    // direction and 40 in the other.
    Pair a(7, 40), b(40, 7);
    auto exchange = [&](const Bytes& message) {
        a.layer->write(message);
        deliver(a, b);
        EXPECT_EQ(test::runSync(b.layer->read(message.size())), message);
        b.layer->write(message);
        deliver(b, a);
        EXPECT_EQ(test::runSync(a.layer->read(message.size())), message);
    };
    exchange(randomBytes(100));
    exchange(randomBytes(70000));  // more than one record, read as one run of bytes

    const Bytes key2 = randomBytes(16), iv2 = randomBytes(16);
    // Both ends change keys while no record is in transit; one sealed under the old key could no
    // longer be opened.
    ASSERT_TRUE(a.layer->rekey(key2, iv2));
    ASSERT_TRUE(b.layer->rekey(key2, iv2));
    EXPECT_EQ(a.layer->currentKey(), key2);
    exchange(randomBytes(33));

    // One direction only: a's sending side and b's receiving side.
    const Bytes key3 = randomBytes(16), iv3 = randomBytes(16);
    ASSERT_TRUE(a.layer->rekeySend(key3, iv3));
    ASSERT_TRUE(b.layer->rekeyReceive(key3, iv3));
    // currentKey follows the sending direction: a reports the new key after rekeySend, while b
    // keeps reporting the old one after rekeyReceive.
    EXPECT_EQ(a.layer->currentKey(), key3);
    EXPECT_EQ(b.layer->currentKey(), key2);
    exchange(randomBytes(5));
    // Each direction carried five records: one for 100 bytes, two for 70000, one for 33 and one
    // for 5. The count runs on across a rekey instead of starting again.
    EXPECT_EQ(a.layer->sequenceNumbers(), (RecordLayer::SequenceNumbers{7 + 5, 40 + 5}));

    // A bad key changes nothing.
    auto bad = a.layer->rekey(randomBytes(15), iv3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), RFBError::protocolError("Bad AES key"));
    // The key is checked before anything is replaced, so a refused rekey leaves the layer on its
    // previous key.
    EXPECT_EQ(a.layer->currentKey(), key3);
    EXPECT_FALSE(RecordLayer::make(a.wire, kKey, randomBytes(8)));
}

TEST(RecordLayer, DamagedRecordsCloseTheTransport) {
    Pair sender;
    sender.layer->write(test::text("first"));
    sender.layer->write(test::text("second"));
    const auto sent = records(sender.wire->written());
    ASSERT_EQ(sent.size(), 2u);
    Bytes flipped = sent[0];
    flipped.back() ^= 1;
    Bytes badLength0 = hex("0000"), badLength15 = hex("000f"), badLength65535 = hex("ffff");
    // The announced bytes are supplied in full, so the refusal comes from the length itself and
    // not from missing data. None of 0, 15 and 65535 is a positive multiple of 16.
    badLength15.resize(2 + 15);
    badLength65535.resize(2 + 65535);
    struct Case {
        const char* name;
        std::vector<Bytes> records;
        const char* error;
    } cases[] = {
        {"last byte changed", {flipped}, "Record integrity check failed"},
        {"replayed", {sent[0], sent[0]}, "Record integrity check failed"},
        {"reordered", {sent[1], sent[0]}, "Record integrity check failed"},
        {"length 0", {badLength0}, "Bad record"},
        {"length 15", {badLength15}, "Bad record"},
        {"length 65535", {badLength65535}, "Bad record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair receiver;
        for (const Bytes& r : c.records) receiver.wire->feed(r);
        // Reads until a record is refused, because in the replayed case the first one opens
        // correctly and the second fails. A record's number is not transmitted but is part of the
        // integrity check, so one out of its place fails like a damaged one.
        auto readAll = [&]() -> boost::asio::awaitable<int> {
            for (;;) co_await receiver.layer->readRecord();
        };
        try {
            test::runSync(readAll());
            ADD_FAILURE() << "no error";
        } catch (const RFBError& e) {
            EXPECT_EQ(e, RFBError::protocolError(c.error));
        }
        // A bad record ends the connection for good: the transport is closed and the layer stays
        // failed.
        EXPECT_TRUE(receiver.wire->closed());
        EXPECT_TRUE(receiver.layer->failed());
        // A failed layer sends nothing more.
        receiver.layer->write(test::text("late"));
        EXPECT_TRUE(receiver.wire->written().empty());
    }
    // The transport's own end is passed on and leaves the layer usable.
    Pair quiet;
    EXPECT_THROW(test::runSync(quiet.layer->read(1)), ByteStreamError);
    EXPECT_FALSE(quiet.layer->failed());
    EXPECT_FALSE(quiet.wire->closed());
}

TEST(RecordLayer, PartialReadsAndDiscardingTheRestOfARecord) {
    Pair a, b;
    a.layer->write(hex("0102030405"));
    a.layer->write(hex("0607"));
    a.layer->write(hex("08"));
    deliver(a, b);
    EXPECT_EQ(test::runSync(b.layer->read(3)), hex("010203"));
    EXPECT_EQ(test::runSync(b.layer->read(2)), hex("0405"));
    // The count rises when a record is opened, not when bytes are handed out; the second read was
    // served from what the first left over.
    EXPECT_EQ(b.layer->sequenceNumbers().receive, 1u);  // the second read took no record
    EXPECT_EQ(test::runSync(b.layer->read(1)), hex("06"));
    // Reading 06 opened the second record and left 07 behind. Discarding drops just that
    // remainder, so the next read begins with the third record.
    b.layer->discardRestOfRecord();
    EXPECT_EQ(test::runSync(b.layer->read(1)), hex("08"));
    // Asking for nothing completes at once, even with no data waiting.
    EXPECT_TRUE(test::runSync(b.layer->read(0)).empty());
}

TEST(RecordLayer, RekeyMessages) {
    const Rekey rekey{0x01020304, randomBytes(16), randomBytes(16)};
    const Bytes wrapKey = randomBytes(16);
    auto wrapped = Rekey::wrap(rekey, wrapKey);
    ASSERT_TRUE(wrapped);
    // 36 bytes are the four-byte number, high byte first and not encrypted, followed by the
    // 16-byte key and the 16-byte IV in wrapped form.
    ASSERT_EQ(wrapped->size(), 36u);
    EXPECT_EQ(Bytes(wrapped->begin(), wrapped->begin() + 4), hex("01020304"));
    EXPECT_EQ(*RecordLayer::unwrap(*wrapped, wrapKey), rekey);
    // Messages one byte too short or too long and wrap keys of the wrong size all end in the same
    // error.
    for (const auto& [message, key] : std::vector<std::pair<Bytes, Bytes>>{
             {Bytes(35), wrapKey}, {Bytes(37), wrapKey}, {*wrapped, Bytes(32)}, {*wrapped, Bytes{}}}) {
        auto result = Rekey::unwrap(message, key);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), RFBError::protocolError("Bad rekey"));
    }
    // The input may have any length here, 64 bytes or none, and 16 bytes come out, the size a wrap
    // key needs.
    EXPECT_EQ(Rekey::srpWrapKey(randomBytes(64)).size(), 16u);
    EXPECT_EQ(Rekey::srpWrapKey({}), hex("e3b0c44298fc1c149afbf4c8996fb924"));
}

TEST(RecordTap, OpensARecordedDirectionInOrder) {
    Pair a;
    a.layer->write(test::text("one"));
    a.layer->write(test::text("two"));
    const Bytes key2 = randomBytes(16), iv2 = randomBytes(16);
    ASSERT_TRUE(a.layer->rekeySend(key2, iv2));
    a.layer->write(test::text("three"));
    // The tap follows one direction from its first record, starting with the key and IV the sender
    // started with.
    auto tap = RecordTap::make(kKey, kIv);
    ASSERT_TRUE(tap);
    const auto sent = records(a.wire->written());
    ASSERT_EQ(sent.size(), 3u);
    // The tap expects the record without its two-byte length field, so that is cut off first.
    EXPECT_EQ(*tap->open(Bytes(sent[0].begin() + 2, sent[0].end())), test::text("one"));
    EXPECT_EQ(*tap->open(Bytes(sent[1].begin() + 2, sent[1].end())), test::text("two"));
    // The new key has to be set exactly where the sender changed it, after the second record and
    // before the third.
    ASSERT_TRUE(tap->rekey(key2, iv2));
    EXPECT_EQ(tap->key(), key2);
    EXPECT_EQ(*tap->open(Bytes(sent[2].begin() + 2, sent[2].end())), test::text("three"));
    EXPECT_EQ(tap->sequence(), 3u);
    // Twenty bytes are not whole 16-byte blocks. The refusal must not advance the sequence, or
    // later good records would no longer match.
    auto partial = tap->open(Bytes(20));
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error(), RFBError::protocolError("Bad record"));
    EXPECT_EQ(tap->sequence(), 3u);
}

TEST(RecordFormat, FillerMakesWholeBlocksAndShortPlaintextsAreRefused) {
    // Forty consecutive sizes take in every remainder modulo 16, so each possible amount of filler
    // occurs.
    for (std::size_t body = 0; body < 40; ++body) {
        auto plain = RecordFormat::seal(Bytes(body, 0xab), 9, false);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->size() % 16, 0u);
        // The worst case is a body one byte past a full block: 11 + 22 = 33 needs 15 bytes of
        // filler to reach 48.
        EXPECT_LE(plain->size(), body + 22 + 15);
        EXPECT_EQ(*RecordFormat::open(*plain, 9), Bytes(body, 0xab));
    }
    EXPECT_FALSE(RecordFormat::seal(Bytes(RecordFormat::maxBody + 1), 0));
    // One byte less than the 22 that even an empty body needs.
    EXPECT_EQ(RecordFormat::open(Bytes(21), 0).error(), RFBError::protocolError("Bad record"));
    // A body length beyond the content, under a valid trailer.
    Bytes content = *RecordFormat::seal(hex("01"), 0, false);
    // Takes off the 20-byte SHA-1 trailer, leaving the length, the body and the filler.
    content.resize(content.size() - 20);
    // Changes the low byte of the body length from 1 to 255, although just 12 bytes of content are
    // left.
    content[1] = 0xff;
    const std::uint8_t sequence[4] = {0, 0, 0, 0};
    // The trailer is computed again over the sequence number and the altered content. The
    // integrity check therefore passes, and the length check alone has to refuse the record.
    const auto trailer = crypto::sha1({sequence, content});
    content.insert(content.end(), trailer.begin(), trailer.end());
    EXPECT_EQ(RecordFormat::open(content, 0).error(), RFBError::protocolError("Bad record"));
}

}  // namespace
}  // namespace qm::rfb
