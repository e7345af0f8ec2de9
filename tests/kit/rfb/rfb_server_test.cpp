// The client against real servers on this machine: Xvnc, and x11vnc in front of Xvfb. Each test
// starts its own server on a free display and a free loopback port.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kit/rfb/rfb_client.h"
#include "kit/rfb/rfb_input.h"
#include "kit/rfb/tcp_byte_stream.h"
#include "tests/kit/rfb/rfb_test_support.h"
#include "tests/kit/rfb/vnc_peers.h"
#include "tests/support/checkout_dirs.h"

namespace qm::rfb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using input::HostEvent;
using test::hex;
using test::VncServer;

#define QM_START(start_call)                        \
    do {                                            \
        const std::string why_ = (start_call);      \
        if (!why_.empty()) GTEST_SKIP() << why_;    \
    } while (0)

// Passes everything through to the TCP stream and keeps what was written and read.
class LoggingStream : public ByteStream {
public:
    explicit LoggingStream(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
    asio::awaitable<Bytes> read(std::size_t count) override {
        Bytes b = co_await inner_->read(count);
        std::lock_guard guard(lock_);
        reads_.push_back(b);
        co_return b;
    }
    void write(Bytes data) override {
        {
            std::lock_guard guard(lock_);
            written_.insert(written_.end(), data.begin(), data.end());
        }
        inner_->write(std::move(data));
    }
    void close() override { inner_->close(); }

    Bytes written() const {
        std::lock_guard guard(lock_);
        return written_;
    }
    // Whether a CopyRect rectangle header was read: four 2-byte fields, then encoding 1.
    bool sawCopyRect() const {
        std::lock_guard guard(lock_);
        for (std::size_t i = 4; i < reads_.size(); ++i)
            if (reads_[i] == hex("00 00 00 01") && reads_[i - 1].size() == 2 && reads_[i - 4].size() == 2) return true;
        return false;
    }

private:
    std::shared_ptr<ByteStream> inner_;
    mutable std::mutex lock_;
    Bytes written_;
    std::vector<Bytes> reads_;
};

struct ClipboardHandler : RFBExtensionHandler {
    std::mutex lock;
    std::vector<std::string> texts;
    asio::awaitable<bool> handleServerMessage(RFBClient&, std::uint8_t) override { co_return false; }
    asio::awaitable<bool> handleRectangle(RFBClient&, std::int32_t, int, int, int, int) override { co_return false; }
    void handleCutText(Bytes t) override {
        std::lock_guard guard(lock);
        texts.emplace_back(t.begin(), t.end());
    }
    bool pollsUpdates() override { return true; }
};

// A client on its own io_context thread.
class Session {
public:
    Session() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Session() {
        if (stream) stream->close();
        work_.reset();
        if (loop_.valid()) loop_.wait_for(5s);
        io_.stop();
        thread_.join();
        // The sockets go before the io_context they belong to.
        client.reset();
        stream.reset();
    }

    std::shared_ptr<LoggingStream> connect(std::uint16_t port) {
        auto tcp = asio::co_spawn(io_, TcpByteStream::connect("127.0.0.1", port), asio::use_future).get();
        stream = std::make_shared<LoggingStream>(tcp);
        return stream;
    }
    // The handshake's error text, or "" on success.
    std::string handshake(std::uint16_t port, std::optional<std::string> password,
                          RFBDialect dialect = RFBDialect::classic) {
        connect(port);
        try {
            client = asio::co_spawn(io_, RFBClient::handshake(stream, std::nullopt, std::move(password), dialect),
                                    asio::use_future)
                         .get();
        } catch (const RFBError& e) {
            lastError = e;
            return e.text.empty() ? "error" : e.text;
        }
        return "";
    }
    void run() {
        loop_ = asio::co_spawn(
            io_,
            client->run(
                [this] {
                    std::lock_guard guard(lock_);
                    ++frames_;
                    changed_.notify_all();
                },
                [this](int w, int h) {
                    std::lock_guard guard(lock_);
                    resizes.emplace_back(w, h);
                    changed_.notify_all();
                }),
            asio::use_future);
    }
    bool waitFrames(int count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return frames_ >= count; });
    }
    void send(const std::vector<RFBClientMessage>& messages) { client->send(messages); }
    std::mutex& lock() { return lock_; }
    // The text of the error that ended the message loop, or "" when it is still running.
    std::string loopError(std::chrono::milliseconds limit) {
        if (loop_.wait_for(limit) != std::future_status::ready) return "";
        try {
            loop_.get();
        } catch (const RFBError& e) {
            return e.text;
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
        return "returned";
    }

    std::shared_ptr<LoggingStream> stream;
    std::shared_ptr<RFBClient> client;
    RFBError lastError;
    std::vector<std::pair<int, int>> resizes;  // guarded by lock_

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::future<void> loop_;
    std::mutex lock_;
    std::condition_variable changed_;
    int frames_ = 0;
};

// Whether the client's picture equals the server's root window as ImageMagick reads it, trying
// for a while as updates arrive.
::testing::AssertionResult matchesScreen(const VncServer& server, Session& session) {
    const std::string file = server.dir.file("root.rgb");
    std::string last;
    for (int attempt = 0; attempt < 40; ++attempt) {
        auto grab = server.onDisplay("import -window root -depth 8 rgb:" + file);
        if (grab.exit_status != 0) return ::testing::AssertionFailure() << "import failed: " << grab.output;
        std::ifstream in(file, std::ios::binary);
        const Bytes rgb((std::istreambuf_iterator<char>(in)), {});
        const auto bgra = session.client->framebuffer().pixels();
        const int w = session.client->framebuffer().width();
        if (rgb.size() * 4 == bgra.size() * 3) {
            std::size_t mismatches = 0, first = 0;
            for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
                if (rgb[i * 3] != bgra[i * 4 + 2] || rgb[i * 3 + 1] != bgra[i * 4 + 1] || rgb[i * 3 + 2] != bgra[i * 4]) {
                    if (mismatches++ == 0) first = i;
                }
            }
            if (mismatches == 0) return ::testing::AssertionSuccess();
            last = std::to_string(mismatches) + " pixels differ, first at (" + std::to_string(first % std::size_t(w)) +
                   ", " + std::to_string(first / std::size_t(w)) + ")";
        } else {
            last = "sizes differ: " + std::to_string(rgb.size() / 3) + " against " + std::to_string(bgra.size() / 4);
        }
        std::this_thread::sleep_for(250ms);
    }
    return ::testing::AssertionFailure() << last;
}

TEST(RFBServers, XvncLoginInitialisationAndFirstMessages) {
    VncServer server;
    QM_START(test::startXvnc(server));
    Session session;
    ASSERT_EQ(session.handshake(server.port, test::vncPassword), "") << server.log();
    EXPECT_EQ(session.client->info(), (RFBServerInfo{1024, 768, "QM test", RFBSecurity::vnc}));
    session.run();
    ASSERT_TRUE(session.waitFrames(1));
    std::this_thread::sleep_for(200ms);
    // Version, type 2 chosen from [19, 2], the 16-byte answer, ClientInit, then the first messages
    // and, after the first update, an incremental request.
    const Bytes written = session.stream->written();
    ASSERT_GE(written.size(), 90u);
    EXPECT_EQ(Bytes(written.begin() + 12, written.begin() + 13), Bytes{2});
    EXPECT_EQ(Bytes(written.begin() + 29, written.begin() + 30), Bytes{1});
    EXPECT_EQ(Bytes(written.begin() + 30, written.begin() + 90),
              hex("00 00 00 00 20 18 00 01 00 FF 00 FF 00 FF 10 08 00 00 00 00"
                  "02 00 00 04 00 00 00 10 00 00 00 01 00 00 00 00 FF FF FF 21"
                  "03 00 00 00 00 00 04 00 03 00"
                  "03 01 00 00 00 00 04 00 03 00"));
}

TEST(RFBServers, SnapshotsMatchTheScreenOnBothServers) {
    for (const bool xvnc : {false, true}) {
        SCOPED_TRACE(xvnc ? "Xvnc" : "x11vnc");
        VncServer server;
        QM_START(xvnc ? test::startXvnc(server) : test::startX11vnc(server));
        QM_REQUIRE_PROGRAM("xlogo");
        QM_REQUIRE_PROGRAM("import");
        server.onDisplay("xsetroot -solid '#336699'");
        qm::test::ChildProcess logo({"sh", "-c", "DISPLAY=" + server.displayName() + " exec xlogo -geometry 300x200+100+50"});
        server.onDisplay("for i in $(seq 50); do xdotool search --class xlogo && break; sleep 0.1; done");
        Session session;
        ASSERT_EQ(session.handshake(server.port, test::vncPassword), "") << server.log();
        session.run();
        ASSERT_TRUE(session.waitFrames(1));
        // The pointer sits where the picture is black-free and stays out of the way.
        session.send(RFBInputTranslator{}.translate(HostEvent::mouseMove({1023, 767})));
        EXPECT_TRUE(matchesScreen(server, session));
        if (xvnc) {
            server.onDisplay("xdotool search --class xlogo windowmove --sync 400 300");
            EXPECT_TRUE(matchesScreen(server, session));
            EXPECT_TRUE(session.stream->sawCopyRect());
        }
    }
}

TEST(RFBServers, VersionsOfferedByX11vnc) {
    struct Case {
        const char* version;
        const char* reply;
    };
    const Case cases[] = {{"3.889", "RFB 003.008\n"}, {"3.7", "RFB 003.007\n"}, {"3.6", "RFB 003.003\n"},
                          {"3.3", "RFB 003.003\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        VncServer server;
        QM_START(test::startX11vnc(server, c.version));
        Session session;
        ASSERT_EQ(session.handshake(server.port, test::vncPassword), "") << server.log();
        EXPECT_EQ(session.client->info().security, RFBSecurity::vnc);
        const Bytes written = session.stream->written();
        EXPECT_EQ(std::string(written.begin(), written.begin() + 12), c.reply);
    }
}

TEST(RFBServers, RefusalsAndWrongPasswords) {
    {
        SCOPED_TRACE("x11vnc 3.8");
        VncServer server;
        QM_START(test::startX11vnc(server));
        Session wrong;
        EXPECT_EQ(wrong.handshake(server.port, "wrong"), "password check failed!");
        EXPECT_EQ(wrong.lastError.kind, RFBError::Kind::authFailed);
        // The high-performance dialect refuses a classic server and answers nothing.
        Session hp;
        EXPECT_EQ(hp.handshake(server.port, test::vncPassword, RFBDialect::appleHP), "RFB 003.008\n");
        EXPECT_EQ(hp.lastError.kind, RFBError::Kind::unsupportedVersion);
        EXPECT_TRUE(hp.stream->written().empty());
        // Without a password nothing is sent after the version.
        Session none;
        EXPECT_EQ(none.handshake(server.port, std::nullopt), "error");
        EXPECT_EQ(none.lastError, RFBError::needsCredentials(false));
        EXPECT_EQ(none.stream->written().size(), 12u);
    }
    {
        SCOPED_TRACE("x11vnc 3.7");
        VncServer server;
        QM_START(test::startX11vnc(server, "3.7"));
        Session wrong;
        EXPECT_EQ(wrong.handshake(server.port, "wrong"), "Wrong username or password.");
    }
    {
        SCOPED_TRACE("Xvnc");
        VncServer server;
        QM_START(test::startXvnc(server));
        Session wrong;
        EXPECT_EQ(wrong.handshake(server.port, "wrong"), "Authentication failure");
    }
    {
        SCOPED_TRACE("Xvnc with TLS only");
        VncServer server;
        QM_START(test::startXvnc(server, "TLSVnc"));
        Session tls;
        EXPECT_EQ(tls.handshake(server.port, test::vncPassword), "error");
        EXPECT_EQ(tls.lastError, RFBError::noSupportedSecurity({19}));
    }
}

TEST(RFBServers, XvncResizeInputAndClipboard) {
    VncServer server;
    QM_START(test::startXvnc(server));
    QM_REQUIRE_PROGRAM("xdotool");
    QM_REQUIRE_PROGRAM("xev");
    QM_REQUIRE_PROGRAM("xclip");
    QM_REQUIRE_PROGRAM("xrandr");
    Session session;
    ASSERT_EQ(session.handshake(server.port, test::vncPassword), "") << server.log();
    auto clipboard = std::make_shared<ClipboardHandler>();
    session.client->setExtensions(clipboard);
    session.run();
    ASSERT_TRUE(session.waitFrames(1));

    // Clipboard both ways.
    // xclip serves the selection for as long as it runs.
    qm::test::ChildProcess owner({"sh", "-c", "printf from-x | DISPLAY=" + server.displayName() +
                                                  " exec xclip -quiet -i -selection clipboard"});
    bool arrived = false;
    for (int i = 0; i < 50 && !arrived; ++i) {
        std::this_thread::sleep_for(100ms);
        std::lock_guard guard(clipboard->lock);
        arrived = std::find(clipboard->texts.begin(), clipboard->texts.end(), "from-x") != clipboard->texts.end();
    }
    {
        std::lock_guard guard(clipboard->lock);
        EXPECT_TRUE(arrived) << clipboard->texts.size() << " texts; " << server.log();
    }
    session.send({RFBClientMessage::cutText("quillmere clip")});
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(server.onDisplay("xclip -o -selection clipboard").output, "quillmere clip");
    EXPECT_EQ(server.onDisplay("xclip -o -selection primary").output, "quillmere clip");

    // Resize: the client follows and asks for the whole new screen.
    ASSERT_EQ(server.onDisplay("xrandr -s 1920x1080").exit_status, 0);
    for (int i = 0; i < 100 && session.client->info().width != 1920; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(session.client->framebuffer().width(), 1920);
    const Bytes written = session.stream->written();
    const Bytes request = hex("03 00 00 00 00 00 07 80 04 38");
    EXPECT_NE(std::search(written.begin(), written.end(), request.begin(), request.end()), written.end());

    // Pointer, wheel, keys and text, as the X server sees them. Xvnc gives a keysym outside its
    // keymap a spare keycode by changing the keymap, and a client that read the keymap before
    // that change names the key NoSymbol: the text is typed once before xev starts, so the
    // keycodes it keeps are in the keymap xev reads. (A keycode it lends only for one press, as
    // it did for the accented letter, can be named NoSymbol by a client that looks it up late.)
    RFBInputTranslator input;
    session.send(input.translate(HostEvent::text("\xC3\xA9\xE2\x98\xBA")));
    bool mapped = false;
    for (int i = 0; i < 100 && !mapped; ++i) {
        std::this_thread::sleep_for(100ms);
        mapped = server.onDisplay("xmodmap -pke").output.find("U263A") != std::string::npos;
    }
    EXPECT_TRUE(mapped) << "the server never mapped the typed symbol";
    qm::test::ChildProcess xev({"sh", "-c", "DISPLAY=" + server.displayName() +
                                                " exec xev -root -event button -event keyboard"},
                               server.dir.file("xev.log"));
    std::this_thread::sleep_for(500ms);
    session.send(input.translate(HostEvent::mouseMove({123, 45})));
    std::this_thread::sleep_for(300ms);
    EXPECT_NE(server.onDisplay("xdotool getmouselocation").output.find("x:123 y:45"), std::string::npos);
    session.send(input.translate(HostEvent::scroll(0, 12)));
    session.send(input.translate(HostEvent::key(0, true, wire::KeyModifiers(wire::KeyModifiers::shift))));
    session.send(input.translate(HostEvent::key(0, false, wire::KeyModifiers(wire::KeyModifiers::shift))));
    session.send(input.translate(HostEvent::text("\xC3\xA9\xE2\x98\xBA")));
    std::string seen;
    for (int i = 0; i < 40 && seen.find("0x100263a") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        seen = xev.log();
    }
    EXPECT_NE(seen.find("ButtonPress"), std::string::npos) << seen;
    EXPECT_NE(seen.find("button 4"), std::string::npos) << seen;
    EXPECT_NE(seen.find("ButtonRelease"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Shift_L"), std::string::npos) << seen;
    EXPECT_NE(seen.find("keysym 0x41, A)"), std::string::npos) << seen;
    // The accented letter went as its keysym, and the server pressed a key for it.
    const Bytes eacute = hex("04 01 00 00 00 00 00 e9 04 00 00 00 00 00 00 e9");
    const Bytes sent = session.stream->written();
    EXPECT_NE(std::search(sent.begin(), sent.end(), eacute.begin(), eacute.end()), sent.end());
    EXPECT_TRUE(seen.find("eacute") != std::string::npos || seen.find("(keysym 0x0, NoSymbol)") != std::string::npos)
        << seen;
    EXPECT_NE(seen.find("keysym 0x100263a"), std::string::npos) << seen;

    std::lock_guard guard(session.lock());
    ASSERT_FALSE(session.resizes.empty());
    EXPECT_EQ(session.resizes.back(), std::make_pair(1920, 1080));
}


TEST(RFBServers, MisbehavingServersGiveProtocolErrors) {
    QM_REQUIRE_PROGRAM("python3");
    struct Case {
        const char* mode;
        const char* error;
    };
    const Case cases[] = {
        {"screen-size", "Unsupported screen size"},
        {"long-name", "Screen name is too long"},
        {"off-screen", "Rectangle is outside the screen"},
        {"desktop-size", "Unsupported screen size"},
        {"zrle-bomb", "Decompressed data is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        qm::test::TempDir dir;
        qm::test::ChildProcess server({"python3", qm::test::sourcePath("tests/kit/rfb/bad_server.py"), c.mode},
                                      dir.file("server.log"));
        std::uint16_t port = 0;
        for (int i = 0; i < 600 && port == 0; ++i) {
            std::this_thread::sleep_for(50ms);
            const std::string out = server.log();
            if (out.find('\n') != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(out));
        }
        ASSERT_NE(port, 0) << server.log();
        Session session;
        std::string error = session.handshake(port, std::nullopt);
        if (error.empty()) {
            session.run();
            error = session.loopError(10s);
        }
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace qm::rfb
