// The session against a scripted server (hp_peer.py) on loopback: the exact opening, the run
// loop's answers and events, the SRP logins' checks and refusals; and against real remote-screen
// servers, which must be refused before the client writes a byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "kit/hp/hp_metadata.h"
#include "kit/hp/hp_session.h"
#include "kit/rfb/tcp_byte_stream.h"
#include "kit/wire/wire_reader.h"
#include "tests/kit/rfb/vnc_peers.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace qm::hp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using rfb::Bytes;
using rfb::RFBError;
using wire::bytesFromHex;
using Kind = AppleHPEvent::Kind;

// Two lower-case digits for each byte, without spaces. The peer's report is compared as text, so
// expected values need this same form.
std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
// Brings hex written with spaces or capitals into the form of hex(), so that expected messages can
// be grouped by field.
std::string hexOf(std::string_view spaced) { return hex(bytesFromHex(spaced)); }

// The scripted server in a process of its own.
class Peer {
public:
    // Writes the scenario, starts the peer and waits for the port file, through which the peer
    // tells where it listens. The temporary stream closes at the end of its statement, so the
    // scenario is complete on disk before Python starts.
    explicit Peer(const json& scenario) {
        std::ofstream(dir_.file("scenario.json")) << scenario.dump();
        process_ = test::ChildProcess({"python3", qm::test::sourcePath("tests/kit/hp/hp_peer.py"),
                                       dir_.file("scenario.json"), dir_.file("port"), dir_.file("report.json")},
                                      dir_.file("peer.log"));
        // A loaded machine may take seconds to start Python.
        for (int i = 0; i < 1200 && !std::filesystem::exists(dir_.file("port")); ++i) std::this_thread::sleep_for(25ms);
        // After 1200 waits of 25 ms, 30 s in all, a missing file leaves the port at 0 and the
        // connection that follows fails.
        std::ifstream(dir_.file("port")) >> port_;
    }
    std::uint16_t port() const { return port_; }
    std::string log() const { return process_.log(); }
    // Without a file yet, the report is an empty object. The file may be read while the peer is
    // writing it, so a parse error gives a discarded value instead of an exception.
    json report() const {
        std::ifstream in(dir_.file("report.json"));
        if (!in) return json::object();
        return json::parse(in, nullptr, false);
    }
    // The report once `ready` holds for it (or the last one after the time limit).
    json awaitReport(const std::function<bool(const json&)>& ready, std::chrono::milliseconds limit = 20s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        json r;
        do {
            r = report();
            // The discarded value is ruled out first, because the predicates look up members,
            // which needs an object.
            if (!r.is_discarded() && ready(r)) return r;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < end);
        return r;
    }
    // When time runs out, this returns a report with fewer messages, so callers check the size
    // before they index.
    json awaitMessages(std::size_t count) const {
        return awaitReport([&](const json& r) { return r.contains("messages") && r["messages"].size() >= count; });
    }
    json awaitDone() const {
        return awaitReport([](const json& r) { return r.value("done", false); });
    }

private:
    // Declared before the process, so the directory is destroyed after it and the peer's files
    // outlive the object that uses them.
    test::TempDir dir_;
    test::ChildProcess process_;
    std::uint16_t port_ = 0;
};

// Passes everything to the TCP stream and counts what the client wrote.
class CountingStream : public rfb::ByteStream {
public:
    explicit CountingStream(std::shared_ptr<rfb::ByteStream> inner) : inner_(std::move(inner)) {}
    asio::awaitable<Bytes> read(std::size_t count) override { return inner_->read(count); }
    void write(Bytes data) override {
        // The size has to be taken before the move, which may leave data empty.
        written += data.size();
        inner_->write(std::move(data));
    }
    void close() override { inner_->close(); }
    // Atomic because writes may happen on the viewer's io_context thread while the test reads the
    // count on its own.
    std::atomic<std::size_t> written{0};

private:
    std::shared_ptr<rfb::ByteStream> inner_;
};

// A viewer on its own io_context thread.
class Viewer {
public:
    // The work guard keeps io_.run() from returning while no coroutine is pending, as between
    // construction and connect().
    Viewer() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    // Closing the session and stream lets run() finish while the io_context thread still serves
    // it, with 5 s as the limit. The objects are released only after join(), when no handler can
    // touch them, and explicitly, because as members declared before io_ they would otherwise
    // outlive the context their socket belongs to.
    ~Viewer() {
        if (session) session->close();
        if (stream) stream->close();
        // The future is invalid when run() was never called or runError() has taken its result,
        // and waiting on it then is undefined.
        if (loop_.valid()) loop_.wait_for(5s);
        work_.reset();
        io_.stop();
        thread_.join();
        session.reset();
        stream.reset();
        tcp_.reset();
    }

    // The connect error, or nothing when a session is open.
    std::optional<std::exception_ptr> connect(std::uint16_t port, AppleHPOptions options = {},
                                              std::optional<std::string> user = "ann",
                                              std::optional<std::string> password = "pw") {
        // get() blocks the test's thread while the coroutine runs on the other one. This stands
        // outside the try block, so a failed TCP connection is thrown, while a failed login is
        // returned.
        tcp_ = asio::co_spawn(io_, rfb::TcpByteStream::connect("127.0.0.1", port), asio::use_future).get();
        // The stream stays in the viewer even when the login fails, so that a test can still close
        // it or read its byte count.
        stream = std::make_shared<CountingStream>(tcp_);
        try {
            session = asio::co_spawn(io_, AppleHPSession::connect(stream, user, password, std::move(options)),
                                     asio::use_future)
                          .get();
        } catch (...) {
            return std::current_exception();
        }
        return std::nullopt;
    }
    // Needs a session, so connect() must have returned nothing first.
    void run() { loop_ = asio::co_spawn(io_, session->run(), asio::use_future); }
    // The RFBError text that ended run(), "running" while it runs.
    std::string runError(std::chrono::milliseconds limit = 10s) {
        // Call run() before this. Once the loop has ended, get() uses up the future, so a final
        // result can be read once, while "running" leaves it in place for another call.
        if (loop_.wait_for(limit) != std::future_status::ready) return "running";
        try {
            loop_.get();
        } catch (const RFBError& e) {
            return e.text;
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
        return "returned";
    }
    // Events up to and including the first of `kind` (the scripted peer is Python doing its own
    // cryptography: beside a loaded machine's other work its first answers came after more than
    // 10 s). Never empty: a missing event fails the test, and the caller reads a blank one.
    std::vector<AppleHPEvent> until(Kind kind, std::chrono::milliseconds limit = 60s) {
        // The limit holds for each wait, not for the whole search. Events taken here are gone from
        // the queue, so successive calls continue where the last one stopped, and the tests below
        // depend on that order.
        std::vector<AppleHPEvent> seen;
        while (auto e = session->events().next(limit)) {
            seen.push_back(*e);
            if (e->kind == kind) return seen;
        }
        ADD_FAILURE() << "no event of kind " << int(kind) << " after " << seen.size() << " events";
        seen.push_back(AppleHPEvent{});
        return seen;
    }

    std::shared_ptr<CountingStream> stream;
    std::shared_ptr<AppleHPSession> session;

private:
    // The order of these members matters: io_ must exist before the guard and the thread that use
    // it in the constructor.
    std::shared_ptr<rfb::TcpByteStream> tcp_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::future<void> loop_;
};

// Makes a plain value of the result, so that a test can compare it in one line. A connection that
// succeeded and an exception of another type become protocol errors whose text shows what happened
// instead.
RFBError rfbError(const std::optional<std::exception_ptr>& failure) {
    if (!failure) return RFBError::protocolError("connected");
    try {
        std::rethrow_exception(*failure);
    } catch (const RFBError& e) {
        return e;
    } catch (const std::exception& e) {
        return RFBError::protocolError(std::string("other: ") + e.what());
    } catch (...) {
        return RFBError::protocolError("other");
    }
}

std::vector<Kind> kinds(const std::vector<AppleHPEvent>& events) {
    std::vector<Kind> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
}

// The static keeps the answer, so Python is started for this check once in the whole run.
bool havePeerPackages() {
    static const bool have = test::shell("python3 -c 'import cryptography'").exit_status == 0;
    return have;
}

// A macro, because GTEST_SKIP returns from the function it stands in: in a helper it would leave
// the helper and the test would run on.
#define QM_REQUIRE_PEER()                                                                    \
    do {                                                                                     \
        QM_REQUIRE_PROGRAM("python3");                                                       \
        if (!havePeerPackages()) GTEST_SKIP() << "needs python3-cryptography, which is not installed"; \
    } while (0)

// The opening test compares the first 28 + 18 digits: 14 bytes of head and the nine letters of the
// name. In the head, 00c0 is 192, the message's 196 bytes without its first four.
const std::string displayRequest2560 =
    "1d0000c0000100010000000000b8" + hex(Bytes{'Q', 'u', 'i', 'l', 'l', 'm', 'e', 'r', 'e'}) + std::string(222, '0');

// Checks the whole opening in order: the pieces sent in plain, then the six messages sent under
// encryption. A change to any message, or to the order, fails here first.
TEST(HPSession, OpeningBytesInOrderWithDirectSRP) {
    QM_REQUIRE_PEER();
    Peer peer({{"security", {36}}, {"width", 2560}, {"height", 1600}, {"actions", json::array({json{{"expect", 6}}})}});
    Viewer viewer;
    ASSERT_FALSE(viewer.connect(peer.port())) << peer.log();
    const json r = peer.awaitMessages(6);
    ASSERT_FALSE(r.contains("error")) << r.dump();
    const auto& plain = r["plain"];
    ASSERT_EQ(plain.size(), 12u) << r.dump();
    EXPECT_EQ(plain[0], hex(Bytes{'R', 'F', 'B', ' ', '0', '0', '3', '.', '8', '8', '9', '\n'}));
    // The chosen security type in hex: 0x24 is 36.
    EXPECT_EQ(plain[1], "24");
    // For "ann" that is 3 + 7 = 10: four bytes for the name's length, the name itself and three
    // zero bytes.
    EXPECT_EQ(plain[2], "0000000a");                  // identity block: n + 7
    EXPECT_EQ(plain[3], "00000003616e6e000000");      // "ann", 00 00 00
    EXPECT_EQ(r["packet2Header"], hexOf("01 00 52 53 41 31 00 02 02 aa"));  // authType 2, aux 682
    EXPECT_EQ(r["packet2Inner"], 678);
    // The ten bytes are the header checked above.
    EXPECT_EQ(r["packet2Length"], 10 + 1066);
    EXPECT_EQ(r["echoedOptions"], "mda=SHA-512,replay_detection,conf+int=ChaCha20-Poly1305,kdf=SALTED-SHA512-PBKDF2");
    EXPECT_EQ(plain[6], "c1");
    // The peer read this message in two pieces, so they are joined first. Its length 002a is 42,
    // the bytes after the first four: 21 shown here and 21 zero bytes.
    EXPECT_EQ(std::string(plain[7]) + std::string(plain[8]),
              hexOf("21 00 00 2a 00 01 00 01 00 05 00 00 00 00 b0 00 08 03 90 00 00 00 00 00 40") + std::string(42, '0'));
    EXPECT_EQ(plain[9], hexOf("12 00 00 01 00 01 00 01 00 00 00 01"));
    EXPECT_EQ(plain[10], hexOf("0a 00 00 01"));
    EXPECT_EQ(plain[11], hexOf("12 00 00 02 00 01 00 00"));

    // From here on the messages are the ones the peer took out of encrypted records, numbered from
    // 0 again.
    const auto& m = r["messages"];
    const std::string display = m[0];
    ASSERT_EQ(display.size(), 196u * 2);
    EXPECT_EQ(display.substr(0, 28 + 18), displayRequest2560.substr(0, 28 + 18));
    // Digit 300 is byte 150 of the message.
    EXPECT_EQ(display.substr(300, 16), hexOf("00000a00 00000640"));  // maximum size 2560 x 1600
    // A count of nine, then nine encodings. The run loop test sends four of them: 0x450 is a
    // cursor, 0x451 a layout, 0x453 the keysym list and 0x455 the keyboard source.
    EXPECT_EQ(m[1], hexOf("02 00 00 09 00000010 00000006 00000001 00000000 00000450 00000451 00000453 00000455 00000456"));
    // The standard RFB pixel format message: 32 bits a pixel, depth 24, little-endian, true
    // colour, 255 as the maximum for each colour and shifts of 16, 8 and 0. In memory that puts
    // blue first.
    EXPECT_EQ(m[2], hexOf("00 000000 20180001 00ff00ff 00ff1008 00000000"));
    // The zero after the type asks for a full update, not an incremental one, since the client has
    // no picture yet.
    EXPECT_EQ(m[3], hexOf("03 00 0000 0000 0a00 0640"));
    EXPECT_EQ(m[4], hexOf("09 00 00 01 FF FF FF FF 00 00 00 00 0A 00 06 40"));
    EXPECT_EQ(m[5], hexOf("15 00 00 01 00 00 00 00"));

    const auto caps = viewer.session->capabilities();
    EXPECT_EQ(caps.offeredSecurityTypes, Bytes{36});
    EXPECT_EQ(caps.security, rfb::RFBSecurity::directSRP);
    EXPECT_EQ(caps.srpVariant, rfb::SRPVariant::specDefault());
    // The direct login sends no RSA key, so there is nothing to take a fingerprint of.
    EXPECT_FALSE(caps.serverKeyFingerprint);
    EXPECT_EQ(viewer.session->info().name, "Scripted Mac");
}

// One long script for the run loop. The queue of events is read in the order the peer sends, so a
// step added to the script also needs its events taken at the same place below.
TEST(HPSession, RunLoopAnswersAndEvents) {
    // An update with one rectangle of encoding 0x451. 0B40 x 0708 is 2880 x 1800 and 05A0 x 0384
    // is 1440 x 900, the scaled size; 004C counts the 76 bytes after it.
    QM_REQUIRE_PEER();
    const std::string layout2880 =
        "00 00 0001 0000 0000 0B40 0708 00000451 004C "
        "0001 05A0 0384 0B40 0708 00000000 02000000 0001 404E000000000000 4000000000000000 00000005 "
        "00000000 05A00384 00000000 05A00384 00000001 20180001 00FF00FF 00FF1008 00000000";
    // A vendor keysym list, a keyboard source, the media announcement and a 2 x 1 cursor shape
    // with its hot spot at (1, 0), in one update.
    const Bytes planes = bytesFromHex("10203000 40506000 FF 80");
    // compressBound() gives the largest size the result can have, and compress2() then sets
    // packedSize to the real one, so the buffer is cut to it. The planes are two pixels of four
    // bytes, then one alpha byte for each.
    uLongf packedSize = compressBound(uLong(planes.size()));
    Bytes packed(packedSize);
    compress2(packed.data(), &packedSize, planes.data(), uLong(planes.size()), 6);
    packed.resize(packedSize);
    Bytes cursorLength;
    wire::put32(cursorLength, static_cast<std::uint32_t>(packed.size()));
    // Four rectangles. For the cursor, the position fields 0001 0000 carry the hot spot and 0002
    // 0001 the size. The keyboard source has 13 bytes, 000D: 2 + 4 + 2 for its fields and 5 for
    // ABCDE.
    const std::string metadataUpdate =
        "00 00 0004 0000 0000 0000 0000 00000453 0014 " + hex(HPMetadata::vendorKeysyms()) +
        " 0000 0000 0000 0000 00000455 000D 0001 00000001 0005 4142434445"
        " 0000 0000 0000 0000 000003F2 0000"
        " 0001 0000 0002 0001 00000450 00000007 " + hex(cursorLength) + hex(packed);
    // The search text includes the zeros after the size, so it passes over the rectangle's head,
    // where 00000451 follows, and finds the size in the body. The head keeps 2880 x 1800 while the
    // body now says 2560 x 1600, which shows that the client goes by the body.
    std::string layoutOther = layout2880;
    layoutOther.replace(layoutOther.find("0B40 0708 00000000"), 9, "0A00 0640");
    // The expect steps stand where the client has something to send: six opening messages, the
    // clipboard fetch, the media offer, and two messages after each layout. That makes the twelve
    // messages awaited below.
    const json actions = json::array({
        {{"expect", 6}},
        {{"send", "14 00 0004 0001 0002"}},  // clipboard changed
        {{"expect", 1}},
        {{"rekey", 1}},
        {{"rekey", 2}},
        {{"send", "14 00 0004 0001 000C"}},
        {{"expect", 1}},  // the media offer
        {{"send", layout2880}},
        {{"expect", 2}},
        {{"send", layoutOther}},
        {{"expect", 2}},
        {{"send", "1C 05 0003 AABBCC"}},
        {{"send", "03 000000 00000002 48E9"}},
        {{"sendRepeated", "1F 000000 00000000 00500000 00500000"}, {"count", 5 << 20}, {"byte", 0x41}},
        {{"send", "14 00 0004 0001 000B"}},
        {{"send", metadataUpdate}},
        {{"send", "00 00 0001 0000 0000 0010 0010 00000450 00000001 05F5E100"}},
    });
    Peer peer({{"security", {36}}, {"actions", actions}});
    Viewer viewer;
    ASSERT_FALSE(viewer.connect(peer.port())) << peer.log();
    viewer.run();

    auto events = viewer.until(Kind::status);
    EXPECT_EQ(events.back().command, 2);
    // The fetch 0b000000 is the loop's own answer to the clipboard status; the test asks for
    // nothing.
    json r = peer.awaitMessages(7);
    ASSERT_GE(r["messages"].size(), 7u) << r.dump();
    EXPECT_EQ(r["messages"][6], "0b000000");

    // Both new keys open: the second was wrapped under the first.
    events = viewer.until(Kind::status);
    // The status that follows the two key changes arrives only if both keys were taken over, as it
    // is already encrypted under the newer one.
    std::vector<std::uint32_t> generations;
    for (const auto& e : events)
        if (e.kind == Kind::rekeyed) generations.push_back(e.generation);
    EXPECT_EQ(generations, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(events.back().command, 12);

    mediaplane::MediaStreamOptions offer(coding::Uuid::random(),
                                         {mediaplane::SRTPKeyBlob::random(), mediaplane::SRTPKeyBlob::random(), {1, 2}},
                                         {mediaplane::SRTPKeyBlob::random(), mediaplane::SRTPKeyBlob::random(), {3}});
    // The script waits for this offer before it sends a layout, so the offer must go out before
    // the layout is awaited.
    ASSERT_TRUE(viewer.session->sendMediaOffer(offer));
    // Media counts as active once the offer is sent, before an answer comes. The later request for
    // a new offer depends on this.
    EXPECT_TRUE(viewer.session->mediaActive());

    events = viewer.until(Kind::layout);
    ASSERT_GE(events.size(), 2u);
    // The size change is reported just before the layout that caused it, so a listener can prepare
    // its buffer first.
    EXPECT_EQ(events[events.size() - 2].kind, Kind::resized);
    EXPECT_EQ(events[events.size() - 2].width, 2880);
    EXPECT_EQ(events[events.size() - 2].height, 1800);
    EXPECT_EQ(events.back().layout->scaledWidth, 1440);
    EXPECT_EQ(viewer.session->framebuffer().width(), 2880);
    auto next = viewer.until(Kind::frame);
    EXPECT_EQ(kinds(next), (std::vector<Kind>{Kind::frame}));  // no re-offer after the first layout

    // The second layout changes the size while an offer is out, so a new offer is asked for, after
    // the layout and before the frame.
    events = viewer.until(Kind::frame);
    EXPECT_EQ(kinds(events), (std::vector<Kind>{Kind::resized, Kind::layout, Kind::mediaReofferNeeded, Kind::frame}));
    // Message 7 is the media offer. Messages 8 and 9 answer the first layout and 10 and 11 the
    // second, in each case an update request and the automatic updates with the new size.
    r = peer.awaitMessages(12);
    ASSERT_GE(r["messages"].size(), 12u) << r.dump();
    EXPECT_EQ(std::string(r["messages"][7]).substr(0, 2), "1c");
    EXPECT_EQ(r["messages"][8], hexOf("03 00 0000 0000 0b40 0708"));
    EXPECT_EQ(r["messages"][9], hexOf("09 00 00 01 FF FF FF FF 00 00 00 00 0B 40 07 08"));
    EXPECT_EQ(r["messages"][11], hexOf("09 00 00 01 FF FF FF FF 00 00 00 00 0A 00 06 40"));

    events = viewer.until(Kind::mediaAnswerUnreadable);
    // The event carries the message with a rebuilt head: the 05 that the peer sent as second byte
    // appears as 00. The unreadable answer is reported and does not end the loop.
    EXPECT_EQ(events.back().bytes, bytesFromHex("1C 00 00 03 AA BB CC"));
    events = viewer.until(Kind::clipboardText);
    // Clipboard text travels as Latin-1, where E9 is one byte, and is handed on as UTF-8, where it
    // takes two.
    EXPECT_EQ(events.back().text, "H\xC3\xA9");
    // The 5 MiB clipboard is passed over and the session goes on.
    events = viewer.until(Kind::status);
    // The body is 5 << 20 bytes, the 00500000 of its head. A reader that skipped one byte too few
    // or too many would not find this status after it.
    EXPECT_EQ(events.back().command, 11);
    for (const auto& e : events) EXPECT_NE(e.kind, Kind::clipboard);
    events = viewer.until(Kind::frame);
    // Four rectangles give three events before the frame: the keysym list has none of its own.
    EXPECT_EQ(kinds(events), (std::vector<Kind>{Kind::keyboardSource, Kind::mediaAnnounced, Kind::cursor, Kind::frame}));
    EXPECT_EQ(events[0].keyboardSource, (HPKeyboardSource{true, "ABCDE"}));
    // In the second pixel 0x40 is 64, and 64 * 128 / 255 is 32, or 0x20. The alpha byte becomes
    // the fourth byte of the pixel.
    EXPECT_EQ(events[2].cursor->bgra, bytesFromHex("102030FF 20283080"));  // premultiplied by 255 and 128
    EXPECT_EQ(events[2].cursor->hotspotX, 1);
    EXPECT_EQ(viewer.session->cursorCache().current(), events[2].cursor);
    const auto caps = viewer.session->capabilities();
    EXPECT_TRUE(caps.sawLayout && caps.sawCursor && caps.sawMetadata && caps.mediaAnnounced);
    // A cursor payload of 100 MB is refused before it is read, and ends the session.
    EXPECT_EQ(viewer.runError(), "Cursor size");
    // The queue ends with the loop, so a reader gets nothing instead of waiting forever.
    EXPECT_FALSE(viewer.session->events().next(1s));
}

// Runs without the run loop: these calls write on their own, and the test reads only what the peer
// received.
TEST(HPSession, ClientOperationsWriteWholeMessages) {
    QM_REQUIRE_PEER();
    Peer peer({{"security", {36}}, {"actions", json::array({json{{"expect", 6}}})}});
    AppleHPOptions options;
    // Without these two options the opening has four messages instead of six: the pixel format is
    // gone, and so is the message of type 15.
    options.syncClipboard = false;
    options.sendPixelFormat = false;
    options.curtainMessage = [](bool on) { return Bytes{0x22, static_cast<std::uint8_t>(on), 0, 0}; };
    Viewer viewer;
    ASSERT_FALSE(viewer.connect(peer.port(), options)) << peer.log();
    json r = peer.awaitMessages(4);
    ASSERT_EQ(r["messages"].size(), 4u);  // display, encodings, update request, automatic updates
    EXPECT_EQ(std::string(r["messages"][2]).substr(0, 2), "03");

    viewer.session->fetchClipboard();
    ASSERT_TRUE(viewer.session->setClipboard("hé"));
    ASSERT_TRUE(viewer.session->setCurtain(false));
    // An empty list writes nothing. The five calls here therefore give four messages, at places 4
    // to 7.
    viewer.session->send({});
    ASSERT_TRUE(viewer.session->requestDisplay({1920, 1080, 2, 60.0, false, "Desk"}));
    // Two threads writing at once: whole messages, never mixed.
    std::thread a([&] {
        for (int i = 0; i < 50; ++i) (void)viewer.session->requestDisplay({1280, 800, 1, 60.0, false, "A"});
    });
    std::thread b([&] {
        for (int i = 0; i < 50; ++i) viewer.session->send({rfb::RFBClientMessage::pointer(1, 10, 20)});
    });
    a.join();
    b.join();
    // Four opening messages, four from the calls above and 50 from each thread: 108.
    r = peer.awaitMessages(4 + 4 + 100);
    const auto& m = r["messages"];
    ASSERT_EQ(m.size(), 108u) << r.dump();
    EXPECT_EQ(m[4], "0b000000");
    // The é goes out as the single Latin-1 byte e9, so the length is 2, although the UTF-8 string
    // has three bytes.
    EXPECT_EQ(m[5], hexOf("06 000000 00000002 68e9"));
    EXPECT_EQ(m[6], "22000000");
    // This request, with 2 as its third value, takes 224 bytes; those with 1 take 196.
    EXPECT_EQ(std::string(m[7]).size(), 224u * 2);
    int displays = 0, pointers = 0;
    // The order between the threads is open, so only the numbers are checked. A message with
    // another's bytes in it would match neither form and leave a count below 50.
    for (std::size_t i = 8; i < m.size(); ++i) {
        const std::string s = m[i];
        if (s.starts_with("1d") && s.size() == 196 * 2) ++displays;
        if (s == hexOf("05 01 000a 0014")) ++pointers;
    }
    EXPECT_EQ(displays, 50);
    EXPECT_EQ(pointers, 50);
}

TEST(HPSession, ClipboardAsArchiveAndCurtainWithoutBuilder) {
    QM_REQUIRE_PEER();
    Peer peer({{"security", {36}}, {"actions", json::array({json{{"expect", 6}}})}});
    AppleHPOptions options;
    options.clipboardAsArchive = true;
    Viewer viewer;
    ASSERT_FALSE(viewer.connect(peer.port(), options)) << peer.log();
    peer.awaitMessages(6);
    // No builder is set in the options, so the call must return an error and write nothing; the
    // clipboard is then the seventh message.
    const auto curtain = viewer.session->setCurtain(true);
    ASSERT_FALSE(curtain);
    EXPECT_EQ(curtain.error(), RFBError::unsupported("Curtain mode isn't available yet"));
    ASSERT_TRUE(viewer.session->setClipboard("hi"));
    const json r = peer.awaitMessages(7);
    ASSERT_EQ(r["messages"].size(), 7u);
    // The first 16 bytes are the message's head and the rest its payload. Reading it with the
    // decoder for received clipboards shows that both directions share one format.
    const Bytes sent = bytesFromHex(std::string(r["messages"][6]));
    const auto pasteboard = HPClipboard::decodeReceived(Bytes(sent.begin(), sent.begin() + 16),
                                                        Bytes(sent.begin() + 16, sent.end()));
    ASSERT_TRUE(pasteboard);
    EXPECT_EQ(*pasteboard, HPPasteboard::text("hi"));

    viewer.run();
    // Closed from the test's thread while the loop waits for bytes. The queue must end without an
    // event, and the loop must end too.
    viewer.session->close();
    EXPECT_FALSE(viewer.session->events().next(2s));
    EXPECT_TRUE(viewer.session->events().finished());
    EXPECT_NE(viewer.runError(), "running");
}

TEST(HPSession, RSAKeyPinning) {
    QM_REQUIRE_PEER();
    {
        SCOPED_TRACE("no pin: the fingerprint of the key the server sent");
        // With both SRP types on offer the client takes 33, the one in which the server sends its
        // RSA key.
        Peer peer({{"security", {33, 36}}, {"actions", json::array({json{{"expect", 6}}})}});
        Viewer viewer;
        ASSERT_FALSE(viewer.connect(peer.port())) << peer.log();
        const json r = peer.awaitMessages(6);
        EXPECT_EQ(r["identity"].get<std::string>().substr(0, 16), "0000000a00000003");
        EXPECT_EQ(r["packet2Header"], hexOf("01 00 52 53 41 31 00 02 02 aa"));
        const auto caps = viewer.session->capabilities();
        EXPECT_EQ(caps.security, rfb::RFBSecurity::rsaSRP);
        ASSERT_TRUE(caps.serverKeyFingerprint);
        EXPECT_EQ(*caps.serverKeyFingerprint, r["fingerprint"].get<std::string>());
        EXPECT_EQ(caps.serverKeyFingerprint->size(), 64u);
    }
    {
        SCOPED_TRACE("a pin of another key: nothing after the key request");
        Peer peer(json{{"security", {33}}});
        // A well-formed fingerprint of 64 digits, so the refusal comes from the comparison and not
        // from the pin's form.
        AppleHPOptions options;
        options.pinnedServerKey = std::string(64, 'a');
        Viewer viewer;
        const RFBError e = rfbError(viewer.connect(peer.port(), options));
        EXPECT_EQ(e.kind, RFBError::Kind::serverKeyChanged);
        // The error carries both sides: text holds the pinned fingerprint and got holds the one of
        // the key just received.
        EXPECT_EQ(e.text, std::string(64, 'a'));
        // Closing the stream ends the peer's wait for more, so that it can finish its report.
        viewer.stream->close();
        const json r = peer.awaitDone();
        EXPECT_EQ(e.got, r["fingerprint"].get<std::string>());
        // The version, the type 0x21, which is 33, and the key request. The user name and password
        // proof must not follow a changed key.
        ASSERT_EQ(r["plain"].size(), 3u) << r.dump();
        EXPECT_EQ(r["plain"][1], "21");
        EXPECT_EQ(r["plain"][2], hexOf("00 00 00 0a 01 00 52 53 41 31 00 00 00 00"));
    }
}

TEST(HPSession, SecurityChoiceAndRefusals) {
    QM_REQUIRE_PEER();
    struct Case {
        const char* name;
        json scenario;
        AppleHPOptions options;
        RFBError expected;
        std::size_t plainPieces;  // what the client wrote, in pieces the peer read
    };
    // Allowing the older exchange is not enough: for a Mac that has offered SRP before, type 30 is
    // still refused.
    AppleHPOptions ardAllowed;
    ardAllowed.allowAppleRemoteDesktop = true;
    ardAllowed.macSawSRP = true;
    AppleHPOptions wrongPassword;
    wrongPassword.srpRefusalIsWrongPassword = true;
    // One piece means that the client sent its version and stopped at the offered types. Four are
    // the version, the chosen type and the two pieces of the identity block, so the refusal came
    // before any proof of the password.
    const Case cases[] = {
        {"the older exchange is opt-in", {{"security", {30}}}, {}, RFBError::noSupportedSecurity({30}), 1},
        {"refused for a computer that offered SRP before", {{"security", {30}}}, ardAllowed,
         RFBError::unsupported("This computer offered a secure login before; its older password exchange is refused"), 1},
        {"classic types only", {{"security", {1, 2}}}, {}, RFBError::noSupportedSecurity({1, 2}), 1},
        {"a refusal with its reason", {{"security", {36}}, {"refuseLogin", "Not allowed"}}, {},
         RFBError::srpLoginRejected("Not allowed"), 4},
        {"a refusal as a wrong password", {{"security", {36}}, {"refuseLogin", "Not allowed"}}, wrongPassword,
         RFBError::authFailed("Not allowed"), 4},
        {"a refusal without a reason in 2 s", {{"security", {36}}, {"refuseLogin", ""}}, {},
         RFBError::srpLoginRejected("Wrong username or password."), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.scenario);
        Viewer viewer;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(rfbError(viewer.connect(peer.port(), c.options)), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // the peer says nothing more for 30 s
        viewer.stream->close();
        // A report that holds the identity is taken as well, since a refused login need not bring
        // the peer to the end of its script.
        const json r = peer.awaitReport([](const json& r) { return r.value("done", false) || r.contains("identity"); });
        EXPECT_EQ(r["plain"].size(), c.plainPieces) << r.dump();
    }
    {
        SCOPED_TRACE("no user name");
        Peer peer(json{{"security", {36}}});
        Viewer viewer;
        // An empty user name counts as missing, even with a password given.
        EXPECT_EQ(rfbError(viewer.connect(peer.port(), {}, "", "pw")), RFBError::needsCredentials(true));
    }
    {
        SCOPED_TRACE("a server proof that does not match");
        Peer peer(json{{"security", {36}}, {"badProof", true}});
        Viewer viewer;
        const auto failure = viewer.connect(peer.port());
        ASSERT_TRUE(failure);
        // Unpacked here and not by rfbError(), which would turn an SRPError into text and lose its
        // kind.
        try {
            std::rethrow_exception(*failure);
        } catch (const rfb::SRPError& e) {
            EXPECT_EQ(e.kind, rfb::SRPError::Kind::serverProofMismatch);
        } catch (...) {
            ADD_FAILURE() << "not an SRP error";
        }
    }
}

TEST(HPSession, OlderExchangeWhenAllowedAndMessagesBeforeTheKey) {
    QM_REQUIRE_PEER();
    {
        SCOPED_TRACE("type 30 allowed for a Mac that never offered SRP");
        Peer peer({{"security", {30}}, {"actions", json::array({json{{"expect", 6}}})}});
        AppleHPOptions options;
        options.allowAppleRemoteDesktop = true;
        Viewer viewer;
        ASSERT_FALSE(viewer.connect(peer.port(), options)) << peer.log();
        const json r = peer.awaitMessages(6);
        // The peer reads both from the encrypted login, which shows that the two sides agree on
        // the key.
        EXPECT_EQ(r["ardUser"], "ann");
        EXPECT_EQ(r["ardPassword"], "pw");
        EXPECT_EQ(r["messages"][5], hexOf("15 00 00 01 00 00 00 00"));  // records run under the exchange's key
        const auto caps = viewer.session->capabilities();
        EXPECT_EQ(caps.security, rfb::RFBSecurity::appleRemoteDesktop);
        EXPECT_FALSE(caps.srpVariant);
    }
    // Between login and encryption the client accepts the key and nothing else. The first case is
    // another message type, the second an update whose rectangle has another encoding.
    const struct {
        const char* sent;
        const char* error;
    } beforeKey[] = {
        {"02", "Unexpected message 2 before encryption"},
        {"00 00 0001 0000 0000 0000 0000 00000000", "Expected the encryption key, got encoding 0"},
    };
    for (const auto& c : beforeKey) {
        SCOPED_TRACE(c.sent);
        Peer peer(json{{"security", {36}}, {"beforeKey", c.sent}});
        Viewer viewer;
        EXPECT_EQ(rfbError(viewer.connect(peer.port())), RFBError::protocolError(c.error));
    }
}

// The start functions return an empty string on success and otherwise the reason to skip. The call
// is made once, into why_, and this is a macro because the skip has to return from the test
// itself.
#define QM_START(start_call)                     \
    do {                                         \
        const std::string why_ = (start_call);   \
        if (!why_.empty()) GTEST_SKIP() << why_; \
    } while (0)

// Ordinary servers announce version 003.008, while the client speaks 003.889. A skip in either
// round ends the whole test.
TEST(HPSession, RealServersAreRefusedBeforeAnyByte) {
    for (bool xvnc : {false, true}) {
        SCOPED_TRACE(xvnc ? "Xvnc" : "x11vnc");
        rfb::test::VncServer server;
        QM_START(xvnc ? rfb::test::startXvnc(server) : rfb::test::startX11vnc(server));
        Viewer viewer;
        EXPECT_EQ(rfbError(viewer.connect(server.port)), RFBError::unsupportedVersion("RFB 003.008\n"));
        // The refusal rests on the server's greeting alone. The counting stream is there to prove
        // it: not even the client's version may have gone out.
        EXPECT_EQ(viewer.stream->written, 0u);
    }
}

}  // namespace
}  // namespace qm::hp
