// The client's set-up and message loop against scripted servers held in memory.
#include <gtest/gtest.h>

#include "kit/rfb/memory_byte_stream.h"
#include "kit/rfb/rfb_auth.h"
#include "kit/rfb/rfb_client.h"
#include "tests/kit/rfb/deflater.h"
#include "tests/kit/rfb/rfb_test_support.h"

namespace qm::rfb {
namespace {

using test::concat;
using test::hex;
using test::runSync;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Appends through wire::put16 as the client reads it, high byte first: u16(513) gives 02 01.
Bytes u16(std::uint16_t v) {
    Bytes b;
    wire::put16(b, v);
    return b;
}
Bytes u32(std::uint32_t v) {
    Bytes b;
    wire::put32(b, v);
    return b;
}

// The fixed part is 24 bytes: width, height, 16 pixel format bytes and the name length. The format
// stays zero because the client sets its own in initialMessages.
Bytes serverInit(std::uint16_t w, std::uint16_t h, std::string_view name) {
    return concat({u16(w), u16(h), Bytes(16, 0), u32(static_cast<std::uint32_t>(name.size())), text(name)});
}

// SetPixelFormat, then SetEncodings, 20 bytes each. The first asks for 32-bit little-endian pixels
// with blue in the lowest byte, so raw pixels below read blue, green, red, filler. The second
// lists four encodings in order: 16 (ZRLE), 1 (CopyRect), 0 (raw) and -223 (DesktopSize), whose
// two's complement form is FF FF FF 21.
const Bytes initialMessages = hex(
    "00 00 00 00 20 18 00 01 00 FF 00 FF 00 FF 10 08 00 00 00 00"
    "02 00 00 04 00 00 00 10 00 00 00 01 00 00 00 00 FF FF FF 21");

// Catches RFBError alone. Anything else, such as the ByteStreamError of a script that ran out of
// bytes, passes through and fails the test, so a client that reads too far is not mistaken for one
// that refuses.
template <class F>
RFBError rfbErrorOf(F&& f) {
    try {
        f();
    } catch (const RFBError& e) {
        return e;
    }
    return RFBError::unsupported("no error");
}

// Drives the coroutine to its end on the calling thread, so the server's whole script must be in
// the stream beforehand. An error inside the coroutine comes out of this call.
std::shared_ptr<RFBClient> handshake(const std::shared_ptr<MemoryByteStream>& s, std::optional<std::string> user,
                                     std::optional<std::string> password, RFBHandshakeOptions options = {}) {
    return runSync(RFBClient::handshake(s, std::move(user), std::move(password), RFBDialect::classic, options));
}

TEST(RFBSetup, VersionReplies) {
    struct Case {
        const char* server;
        RFBDialect dialect;
        const char* reply;
        int minor;
    };
    // The reply depends on dialect as well as version: 889 is answered with 008 in classic and
    // echoed in appleHP. Minor 6 drops to 3, because the reply names a version the client speaks
    // and not the one offered.
    const Case cases[] = {
        {"RFB 003.889\n", RFBDialect::classic, "RFB 003.008\n", 8},
        {"RFB 003.889\n", RFBDialect::appleHP, "RFB 003.889\n", 889},
        {"RFB 003.008\n", RFBDialect::classic, "RFB 003.008\n", 8},
        {"RFB 003.007\n", RFBDialect::classic, "RFB 003.007\n", 7},
        {"RFB 003.006\n", RFBDialect::classic, "RFB 003.003\n", 3},
        {"RFB 003.003\n", RFBDialect::classic, "RFB 003.003\n", 3},
    };
    for (const auto& c : cases) {
        MemoryByteStream s(text(c.server));
        EXPECT_EQ(runSync(RFBClient::negotiateVersion(s, c.dialect)), c.minor) << c.server;
        EXPECT_EQ(s.written(), text(c.reply)) << c.server;
    }
    // Each string is 12 bytes, a full version message, so the refusal comes from its content and
    // not from a short read. The last one is valid in classic and refused only under appleHP.
    for (const char* bad : {"RFB 004.008\n", "RFB 003.0x8\n", "HTTP/1.1 200", "RFB 003.008\n"}) {
        MemoryByteStream s(text(bad));
        const auto dialect = std::string_view(bad) == "RFB 003.008\n" ? RFBDialect::appleHP : RFBDialect::classic;
        EXPECT_EQ(rfbErrorOf([&] { runSync(RFBClient::negotiateVersion(s, dialect)); }),
                  RFBError::unsupportedVersion(bad));
        EXPECT_TRUE(s.written().empty()) << bad;  // nothing is answered to a version we refuse
    }
}

TEST(RFBSetup, VncLoginThenInitialisationAndFirstMessages) {
    const Bytes challenge = hex("00112233445566778899AABBCCDDEEFF");
    // The leading 3 counts the offered types. Type 16 is passed over and VNC (2) is taken ahead of
    // none (1). The u32(0) is the security result for success.
    auto s = std::make_shared<MemoryByteStream>(
        concat({text("RFB 003.008\n"), {3, 16, 2, 1}, challenge, u32(0), serverInit(1024, 768, "QM test")}));
    auto client = handshake(s, std::nullopt, "secret");
    EXPECT_EQ(client->info(), (RFBServerInfo{1024, 768, "QM test", RFBSecurity::vnc}));
    // In order: version, chosen type, 16-byte answer, the ClientInit byte, the set-up messages,
    // then an update request. Its second byte is 0, so it asks for the whole screen: 04 00 is 1024
    // and 03 00 is 768.
    EXPECT_EQ(s->written(), concat({text("RFB 003.008\n"), {2}, *RFBAuth::vncResponse(challenge, "secret"), {1},
                                    initialMessages, hex("03 00 00 00 00 00 04 00 03 00")}));
    EXPECT_EQ(client->framebuffer().width(), 1024);
}

TEST(RFBSetup, DiffieHellmanLoginIsChosenFirstAndAnswered) {
    // The 1024-bit MODP prime, generator 2, and a server value of 2.
    const Bytes prime = hex(
        "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
        "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
        "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF");
    Bytes serverKey(128, 0);
    // The value is big-endian and padded to the length of the prime, so the last byte makes it 2.
    // Values of 0, 1 and p - 1 or above would be refused as a bad key.
    serverKey.back() = 2;
    auto s = std::make_shared<MemoryByteStream>(concat({text("RFB 003.008\n"), {3, 1, 2, 30}, u16(2), u16(128), prime,
                                                        serverKey, u32(0), serverInit(640, 480, "mac")}));
    auto client = handshake(s, "user", "pw");
    EXPECT_EQ(client->info().security, RFBSecurity::appleRemoteDesktop);
    const Bytes& written = s->written();
    // Version 12, type 1, answer 256, ClientInit 1, set-up 40 and update request 10 make 320
    // bytes. The answer has random filler and so differs on each run; only its length and the
    // bytes around it can be checked.
    ASSERT_EQ(written.size(), 12u + 1 + 256 + 1 + initialMessages.size() + 10);
    EXPECT_EQ(written[12], 30);
    EXPECT_EQ(written[12 + 1 + 256], 1);  // ClientInit after the 256-byte answer
}

TEST(RFBSetup, SecurityChoiceAndCredentials) {
    struct Case {
        const char* name;
        Bytes offer;  // after the version
        std::optional<std::string> user, password;
        RFBHandshakeOptions options;
        RFBError error;
        Bytes written;  // after the version reply
    };
    // The flag in needsCredentials tells whether a user name is wanted too; an empty name counts
    // as missing. In those cases nothing is written after the version, so credentials are checked
    // before a type is chosen. For key length 513, type 30 is already sent, but the error must
    // come before the key is read, as the script does not hold that many bytes.
    const Case cases[] = {
        {"no password for VNC", {2, 19, 2}, std::nullopt, std::nullopt, {}, RFBError::needsCredentials(false), {}},
        {"ARD first, needs a user name", {3, 1, 2, 30}, std::nullopt, "pw", {}, RFBError::needsCredentials(true), {}},
        {"ARD with an empty user name", {1, 30}, "", "pw", {}, RFBError::needsCredentials(true), {}},
        {"ARD refused by the caller", {2, 1, 30}, "u", "pw", {false}, RFBError::authFailed("Wrong username or password."),
         {1}},
        {"nothing usable", {2, 16, 19}, "u", "pw", {}, RFBError::noSupportedSecurity({16, 19}), {}},
        {"server refuses", concat({{0}, u32(4), text("busy")}), "u", "pw", {}, RFBError::authFailed("busy"), {}},
        {"bad ARD key length", concat({{1, 30}, u16(2), u16(513)}), "u", "pw", {}, RFBError::protocolError("ARD key length 513"),
         {30}},
    };
    for (const auto& c : cases) {
        // "ARD refused by the caller" falls back to type 1 and then reads a failed result.
        auto s = std::make_shared<MemoryByteStream>(concat({text("RFB 003.008\n"), c.offer, u32(1), u32(0)}));
        EXPECT_EQ(rfbErrorOf([&] { handshake(s, c.user, c.password, c.options); }), c.error) << c.name;
        EXPECT_EQ(s->written(), concat({text("RFB 003.008\n"), c.written})) << c.name;
    }
}

TEST(RFBSetup, OlderVersionsAndSecurityResults) {
    // 3.7 with type none reads no result; 3.3 takes the type the server imposes.
    {
        // If the client did read a result here, it would take the screen size 00 08 00 08 for it,
        // a non-zero value, and report a failed login.
        auto s = std::make_shared<MemoryByteStream>(concat({text("RFB 003.007\n"), {1, 1}, serverInit(8, 8, "")}));
        EXPECT_EQ(handshake(s, std::nullopt, std::nullopt)->info().security, RFBSecurity::none);
    }
    {
        auto s = std::make_shared<MemoryByteStream>(concat({text("RFB 003.003\n"), u32(1), serverInit(8, 8, "")}));
        handshake(s, std::nullopt, std::nullopt);
        // Twelve version bytes, then the ClientInit byte at once: in 3.3 the client sends no type
        // choice. The 1 is therefore the shared flag, not security type 1.
        EXPECT_EQ(Bytes(s->written().begin(), s->written().begin() + 13), concat({text("RFB 003.003\n"), {1}}));
    }
    struct Case {
        const char* name;
        Bytes afterVersion;
        RFBError error;
    };
    // For 3.8 the bytes are a type list, the result, then a reason with its length. For 3.3 they
    // are one 32-bit type, where 0 means refusal and a reason follows.
    const Case cases[] = {
        {"3.8 failure with reason", concat({{1, 1}, u32(1), u32(7), text("Go away")}), RFBError::authFailed("Go away")},
        {"3.8 failure, empty reason", concat({{1, 1}, u32(1), u32(0)}), RFBError::authFailed("Wrong username or password.")},
        {"3.3 imposes type 0", concat({u32(0), u32(3), text("bad")}), RFBError::authFailed("bad")},
        {"3.3 imposes type 16", u32(16), RFBError::noSupportedSecurity({16})},
    };
    for (const auto& c : cases) {
        // The case name selects the protocol version, so a renamed case must keep its "3.3"
        // prefix.
        const bool old = std::string_view(c.name).starts_with("3.3");
        auto s = std::make_shared<MemoryByteStream>(concat({text(old ? "RFB 003.003\n" : "RFB 003.008\n"), c.afterVersion}));
        EXPECT_EQ(rfbErrorOf([&] { handshake(s, std::nullopt, std::nullopt); }), c.error) << c.name;
    }
    // A 3.7 VNC failure carries no reason.
    const Bytes challenge(16, 1);
    // The script stops after the result. A client that looked for a reason would run off the end
    // and throw a ByteStreamError, which rfbErrorOf lets through.
    auto s = std::make_shared<MemoryByteStream>(concat({text("RFB 003.007\n"), {1, 2}, challenge, u32(1)}));
    EXPECT_EQ(rfbErrorOf([&] { handshake(s, std::nullopt, "pw"); }), RFBError::authFailed("Wrong username or password."));
}

TEST(RFBSetup, ServerInitLimits) {
    struct Case {
        std::uint16_t w, h;
        std::size_t nameLength;
        const char* error;  // empty: accepted
    };
    // The first row sits on the limits and passes: 8192 by 4096 with a 4096-byte name. The rows
    // after it go one over in height, width or name length, or have a zero width.
    const Case cases[] = {
        {8192, 4096, 4096, ""},
        {8192, 4097, 0, "Unsupported screen size"},
        {0, 10, 0, "Unsupported screen size"},
        {8193, 1, 0, "Unsupported screen size"},
        {10, 10, 4097, "Screen name is too long"},
    };
    for (const auto& c : cases) {
        auto s = std::make_shared<MemoryByteStream>(serverInit(c.w, c.h, std::string(c.nameLength, 'n')));
        if (*c.error == 0) {
            // The third argument goes out unchanged as the ClientInit byte, here 0xC1. The last
            // one decides whether the set-up messages follow.
            auto client = runSync(RFBClient::exchangeInit(s, RFBSecurity::none, 0xC1, false));
            EXPECT_EQ(client->info().name.size(), c.nameLength);
            EXPECT_EQ(s->written(), Bytes{0xC1});  // no first messages when not asked
        } else {
            EXPECT_EQ(rfbErrorOf([&] { runSync(RFBClient::exchangeInit(s, RFBSecurity::none, 1, true)); }),
                      RFBError::protocolError(c.error))
                << c.w << "x" << c.h;
        }
    }
}

TEST(RFBSetup, ProbeClosesTheStream) {
    auto s = std::make_shared<MemoryByteStream>(concat({text("RFB 003.008\n"), {2, 19, 2}}));
    EXPECT_EQ(runSync(RFBClient::securityTypesOffered(s, RFBDialect::classic)), (std::vector<std::uint8_t>{19, 2}));
    EXPECT_TRUE(s->closed());
    // A 3.3 server imposes one type, so the list has one entry. Type 0 is returned as it stands
    // and not raised as an error, and no reason is read, since the script has none.
    auto old = std::make_shared<MemoryByteStream>(concat({text("RFB 003.003\n"), u32(0)}));
    EXPECT_EQ(runSync(RFBClient::securityTypesOffered(old, RFBDialect::classic)), (std::vector<std::uint8_t>{0}));
    auto hp = std::make_shared<MemoryByteStream>(text("RFB 003.008\n"));
    // The stream must be closed on the failing path as well, when the version is refused before
    // any list is read.
    EXPECT_EQ(rfbErrorOf([&] { runSync(RFBClient::securityTypesOffered(hp, RFBDialect::appleHP)); }).kind,
              RFBError::Kind::unsupportedVersion);
    EXPECT_TRUE(hp->closed());
}

// ---- the message loop ---------------------------------------------------------------------------

struct Recorder : RFBExtensionHandler {
    // With false the loop sends no incremental request after an update, which leaves just the
    // other requests in written().
    bool polls = true;
    std::vector<Bytes> cutTexts;
    // The loop has already taken the type byte, so type 200 leaves two bytes to read. On a plain
    // byte stream a handler must consume its exact body, or the next message starts at the wrong
    // place. False hands the type back as unknown.
    boost::asio::awaitable<bool> handleServerMessage(RFBClient& client, std::uint8_t type) override {
        if (type != 200) co_return false;
        co_await client.stream()->read(2);
        co_return true;
    }
    boost::asio::awaitable<bool> handleRectangle(RFBClient&, std::int32_t, int, int, int, int) override {
        co_return false;
    }
    void handleCutText(Bytes t) override { cutTexts.push_back(std::move(t)); }
    bool pollsUpdates() override { return polls; }
};

// Generic over the stream because the loop treats unknown input differently on a byte stream and
// on a record stream. The client is built directly, without a handshake, so the script starts at
// the first server message and written() holds only what the loop sends.
template <class Stream>
struct LoopOn {
    std::shared_ptr<Stream> stream = std::make_shared<Stream>();
    std::shared_ptr<RFBClient> client;
    int frames = 0;
    std::vector<std::pair<int, int>> resizes;

    explicit LoopOn(int w = 100, int h = 50) {
        client = std::make_shared<RFBClient>(stream, RFBServerInfo{w, h, "t", RFBSecurity::none});
    }
    // Runs the loop over the fed bytes; returns the error that ended it ("closed" at their end).
    std::string run() {
        try {
            runSync(client->run([this] { ++frames; }, [this](int w, int h) { resizes.emplace_back(w, h); }));
        } catch (const ByteStreamError&) {
            return "closed";
        } catch (const RFBError& e) {
            return e.text;
        }
        // Distinct from "closed" and from the error texts, so a loop that ends without throwing
        // shows up in the comparison.
        return "returned";
    }
};

using Loop = LoopOn<MemoryByteStream>;

// The 12-byte rectangle header; the encoding is signed, as DesktopSize is -223. Any payload has to
// follow it directly.
Bytes rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::int32_t encoding) {
    Bytes b = concat({u16(x), u16(y), u16(w), u16(h)});
    wire::putS32(b, encoding);
    return b;
}
// Message type 0, a padding byte and the rectangle count, which must match the rectangles put
// after it.
Bytes update(std::uint16_t count) { return concat({{0, 0}, u16(count)}); }

TEST(RFBLoop, UpdatesEndWithAFrameAndAnIncrementalRequest) {
    Loop loop;
    // An update without rectangles still counts as a frame and is still followed by a request;
    // otherwise the exchange would stall here.
    loop.stream->feed(update(0));
    loop.stream->feed(concat({update(1), rect(1, 1, 1, 1, 0), hex("10 20 30 00")}));
    EXPECT_EQ(loop.run(), "closed");
    EXPECT_EQ(loop.frames, 2);
    // Type 3, incremental 1, origin 0,0, then the size: 00 64 is 100 and 00 32 is 50.
    const Bytes request = hex("03 01 00 00 00 00 00 64 00 32");
    EXPECT_EQ(loop.stream->written(), concat({request, request}));
    EXPECT_EQ(loop.client->framebuffer().pixel(1, 1), (Framebuffer::Pixel{0x10, 0x20, 0x30}));
    EXPECT_TRUE(loop.client->framebuffer().makeImage(true));
}

TEST(RFBLoop, DesktopSizeResizesAndAsksForTheWholeScreen) {
    Loop loop;
    auto handler = std::make_shared<Recorder>();
    handler->polls = false;
    loop.client->setExtensions(handler);
    // The new size travels in the width and height fields, with no payload. Polling is off, so the
    // one request written is the full one for 1920 (07 80) by 1080 (04 38). The resized
    // framebuffer is empty until pixels arrive.
    loop.stream->feed(concat({update(1), rect(0, 0, 1920, 1080, -223)}));
    EXPECT_EQ(loop.run(), "closed");
    EXPECT_EQ(loop.resizes, (std::vector<std::pair<int, int>>{{1920, 1080}}));
    EXPECT_EQ(loop.stream->written(), hex("03 00 00 00 00 00 07 80 04 38"));  // no incremental request
    EXPECT_EQ(loop.client->info().width, 1920);
    EXPECT_EQ(loop.client->framebuffer().readiness(), Framebuffer::Readiness::empty);

    Loop big;
    big.stream->feed(concat({update(1), rect(0, 0, 8193, 100, -223)}));
    EXPECT_EQ(big.run(), "Unsupported screen size");
}

TEST(RFBLoop, ServerMessagesOtherThanUpdates) {
    Loop loop;
    auto handler = std::make_shared<Recorder>();
    loop.client->setExtensions(handler);
    // Two colours of six bytes each. The loop must read all 12, or the leftover 9s would be taken
    // for message types.
    loop.stream->feed(concat({{1, 0, 0, 0}, u16(2), Bytes(12, 9)}));  // colour map, dropped
    loop.stream->feed({2});                                          // bell
    loop.stream->feed(concat({{3, 0, 0, 0}, u32(3), text("abc")}));
    // Exactly 4 MiB, the largest text accepted.
    loop.stream->feed(concat({{3, 0, 0, 0}, u32(4194304), Bytes(4194304, 'x')}));
    loop.stream->feed({200, 1, 2});  // consumed by the handler
    // One byte over, and no text follows: the length alone must raise the error. Reading first
    // would end the run as "closed".
    loop.stream->feed(concat({{3, 0, 0, 0}, u32(4194305)}));
    EXPECT_EQ(loop.run(), "Clipboard is too large");
    ASSERT_EQ(handler->cutTexts.size(), 2u);
    EXPECT_EQ(handler->cutTexts[0], text("abc"));
    EXPECT_EQ(handler->cutTexts[1].size(), 4194304u);

    // Without a handler an unknown type ends the loop, as a byte stream gives no way to tell where
    // the message stops.
    Loop plain;
    plain.stream->feed({4});
    EXPECT_EQ(plain.run(), "Unknown server message 4");
}

TEST(RFBLoop, RectangleErrors) {
    struct Case {
        const char* name;
        Bytes message;
        const char* error;
    };
    // The screen is 100 by 50, so x 90 with width 11 reaches 101. The two compressed cases
    // announce a length but send no data, so the check has to come before the read. Their limits
    // grow with the rectangle: for one pixel, 4 bytes plus an allowance that 1048577 exceeds.
    const Case cases[] = {
        {"raw of width 0", concat({update(1), rect(0, 0, 0, 1, 0)}), "Rectangle is outside the screen"},
        {"off the screen", concat({update(1), rect(90, 0, 11, 1, 16)}), "Rectangle is outside the screen"},
        {"unknown encoding", concat({update(1), rect(0, 0, 1, 1, 1104)}), "Unexpected encoding 1104"},
        {"negative encoding", concat({update(1), rect(0, 0, 1, 1, -300)}), "Unexpected encoding -300"},
        {"zlib too long", concat({update(1), rect(0, 0, 1, 1, 6), u32(4 + 1048577)}), "Compressed rectangle is too large"},
        {"zrle too long", concat({update(1), rect(0, 0, 1, 1, 16), u32(5 + 512 + 1048577)}),
         "Compressed rectangle is too large"},
    };
    for (const auto& c : cases) {
        Loop loop;
        loop.stream->feed(c.message);
        EXPECT_EQ(loop.run(), c.error) << c.name;
    }
}

TEST(RFBLoop, CopyRectFromOutsideChangesNothing) {
    Loop loop(4, 4);
    loop.stream->feed(concat({update(2), rect(0, 0, 1, 1, 0), hex("01 02 03 00"), rect(1, 1, 1, 1, 1), u16(0), u16(0)}));
    // Source 3,3 with size 2 by 2 reaches 5 on a 4 by 4 screen. A bad source, unlike a bad target,
    // is no error: its four bytes are read, nothing is copied and the frame still counts.
    loop.stream->feed(concat({update(1), rect(0, 0, 2, 2, 1), u16(3), u16(3)}));
    EXPECT_EQ(loop.run(), "closed");
    EXPECT_EQ(loop.frames, 2);
    EXPECT_EQ(loop.client->framebuffer().pixel(1, 1), (Framebuffer::Pixel{1, 2, 3}));
    EXPECT_EQ(loop.client->framebuffer().pixel(0, 0), (Framebuffer::Pixel{1, 2, 3}));
}

TEST(RFBLoop, OnARecordStreamUnknownThingsCostOneRecord) {
    LoopOn<MemoryRecordStream> loop;
    // Encoding 1104 has no known length, so the rest of the record is dropped, including the
    // second rectangle, whose pixels are not even there. The update still ends in a frame, which
    // with the last record makes two.
    loop.stream->feed(concat({update(2), rect(0, 0, 1, 1, 1104), Bytes(9, 7), rect(0, 0, 1, 1, 0)}));
    loop.stream->feed(concat({{99}, Bytes(5, 1)}));
    loop.stream->feed(concat({update(1), rect(0, 0, 1, 1, 0), hex("01 02 03 00")}));
    EXPECT_EQ(loop.run(), "closed");
    EXPECT_EQ(loop.client->skippedUnknown(), 2);
    EXPECT_EQ(loop.frames, 2);
    EXPECT_EQ(loop.client->framebuffer().pixel(0, 0), (Framebuffer::Pixel{1, 2, 3}));
}

TEST(RFBLoop, ZlibAndZrleStreamsRunAcrossRectangles) {
    test::Deflater zlib, zrle;
    const Bytes red = hex("00 00 FF 00 00 00 FF 00"), green = hex("00 FF 00 00 00 FF 00 00");
    // The second push continues the same zlib stream, so b can be inflated only with the state
    // left by a. Rectangles must be fed in the order they were pushed, and zlib and ZRLE each keep
    // a stream of their own.
    const Bytes a = zlib.push(red), b = zlib.push(green);
    // 01 marks a tile of one solid colour, followed by three bytes in blue, green, red order
    // without the filler byte. FF 00 00 is therefore blue.
    const Bytes solidBlue = zrle.push(hex("01 FF 00 00")), solidWhite = zrle.push(hex("01 FF FF FF"));
    Loop loop(4, 2);
    loop.stream->feed(concat({update(2), rect(0, 0, 2, 1, 6), u32(std::uint32_t(a.size())), a, rect(2, 0, 2, 1, 6),
                              u32(std::uint32_t(b.size())), b}));
    loop.stream->feed(concat({update(2), rect(0, 1, 1, 1, 16), u32(std::uint32_t(solidBlue.size())), solidBlue,
                              rect(1, 1, 1, 1, 16), u32(std::uint32_t(solidWhite.size())), solidWhite}));
    EXPECT_EQ(loop.run(), "closed");
    const auto& fb = loop.client->framebuffer();
    EXPECT_EQ(fb.pixel(1, 0), (Framebuffer::Pixel{0, 0, 255}));
    EXPECT_EQ(fb.pixel(3, 0), (Framebuffer::Pixel{0, 255, 0}));
    EXPECT_EQ(fb.pixel(0, 1), (Framebuffer::Pixel{255, 0, 0}));
    EXPECT_EQ(fb.pixel(1, 1), (Framebuffer::Pixel{255, 255, 255}));

    // Inflating to another size than the rectangle's fails.
    test::Deflater shortData;
    // One pixel, 4 bytes, where the 2 by 1 rectangle needs 8.
    const Bytes c = shortData.push(hex("00 00 FF 00"));
    Loop cut(4, 2);
    cut.stream->feed(concat({update(1), rect(0, 0, 2, 1, 6), u32(std::uint32_t(c.size())), c}));
    EXPECT_EQ(cut.run(), "zlib rect short");

    // A ZRLE rectangle that inflates past its largest size fails.
    test::Deflater bomb;
    // The zeros compress to far less than 100000 bytes, so the announced length passes and the
    // limit on inflated output has to stop it.
    const Bytes huge = bomb.push(Bytes(100000, 0));
    Loop bombed(4, 2);
    bombed.stream->feed(concat({update(1), rect(0, 0, 1, 1, 16), u32(std::uint32_t(huge.size())), huge}));
    EXPECT_EQ(bombed.run(), "Decompressed data is too large");
}

}  // namespace
}  // namespace qm::rfb
