// The viewer's engine against a scripted desktop host on loopback, on an executor with virtual
// time: the code check and pins, refusals, the heartbeat, reconnect waits, the input gate and
// the video path with real HEVC and H.264.
#include "host/viewer/engine/desktop_viewer.h"

#include "kit/channel/secure_channel.h"
#include "kit/coding/base64.h"
#include "kit/runtime/manual_executor.h"
#include "platform/settings/settings_store.h"
#include "tests/host/viewer/engine/scripted_desktop_host.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using qm::host::viewer::DesktopViewer;
using qm::host::viewer::Target;
namespace texts = qm::host::viewer::texts;
namespace msg = qm::wire::msg;

namespace {

struct Harness {
    qm::runtime::ManualExecutor executor;
    qm::test::TempDir dir;
    qm::settings::SettingsStore settings{dir.file("defaults.json")};
    std::vector<std::pair<qm::runtime::ContinuousTime, std::uint16_t>> opened;  // when and to which port
    std::unique_ptr<DesktopViewer> viewer;
    std::mutex pictureLock;
    std::shared_ptr<const qm::media::PixelBuffer> picture;
    int pictures = 0;

    Harness() { make(); }
    void make() {
        DesktopViewer::Environment env;
        env.executor = &executor;
        env.settings = &settings;
        env.open = [this](const std::string& host, std::uint16_t port, const qm::channel::DeviceIdentity& identity) {
            opened.emplace_back(executor.now(), port);
            return qm::channel::SecureChannel::connect(host, port, identity);
        };
        viewer = std::make_unique<DesktopViewer>(std::move(env));
        viewer->setPictureHandler([this](std::shared_ptr<const qm::media::PixelBuffer> p) {
            std::lock_guard guard(pictureLock);
            if (p) ++pictures;
            picture = std::move(p);
        });
    }
    qm::channel::DeviceIdentity me() { return qm::channel::DeviceIdentity::generate("Desk"); }
    // Runs the executor's ready work until `done` holds (real time passes for the sockets).
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 8s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            executor.runReady();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
    }
    // Lets real time pass for the sockets while virtual time stands still.
    void settle(std::chrono::milliseconds span = 150ms) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            executor.runReady();
            std::this_thread::sleep_for(1ms);
        }
    }
};

Target targetOf(const qm::test::ScriptedDesktopHost& host) {
    return Target::atAddress("127.0.0.1:" + std::to_string(host.port()), "127.0.0.1", host.port());
}

// The viewer waits for the host and the host holds its `count`th connection: the viewer's side
// of the handshake may end before the host's listener has handed the channel over, and what the
// host sends before that goes to no one (or to an older connection).
bool waitingOnHost(Harness& h, qm::test::ScriptedDesktopHost& host, std::size_t count) {
    return h.pump([&] { return host.connectionCount() >= count && h.viewer->status() == texts::waitingForHost; });
}

// Connects, lets the host ask for the code, confirms it and lets the host share in `mode`.
void reachLive(Harness& h, qm::test::ScriptedDesktopHost& host, const std::string& mode = "view") {
    const auto before = host.connectionCount();
    h.viewer->connect(targetOf(host), h.me());
    ASSERT_TRUE(waitingOnHost(h, host, before + 1));
    host.send(msg::DesktopState{"pairing", ""});
    ASSERT_TRUE(h.pump([&] { return h.viewer->code().has_value() || h.viewer->status() == texts::waitingForApproval; }));
    if (h.viewer->code()) h.viewer->confirmCode();
    host.send(msg::DesktopState{mode, ""});
    ASSERT_TRUE(h.pump([&] { return h.viewer->mode() == mode; }));
}

}  // namespace

TEST(DesktopViewer, FirstContactComparesTheCodeAndPinsTheKeyOnlyOnceSharingStarts) {
    qm::test::ScriptedDesktopHost host("Lab Mac");
    Harness h;
    const Target target = targetOf(host);
    h.viewer->connect(target, h.me());
    EXPECT_EQ(h.viewer->status(), "Connecting to " + target.name + "…");
    EXPECT_EQ(h.viewer->mode(), "connecting");
    ASSERT_TRUE(waitingOnHost(h, host, 1));
    EXPECT_EQ(h.viewer->peerName(), "Lab Mac");
    auto connection = host.latest();
    EXPECT_TRUE(connection->channel->desktopSession());

    host.send(msg::DesktopState{"pairing", ""});
    ASSERT_TRUE(h.pump([&] { return h.viewer->code().has_value(); }));
    const auto code = connection->channel->comparisonCode();
    ASSERT_TRUE(code);
    EXPECT_EQ(*h.viewer->code(), code->description());
    EXPECT_EQ(h.viewer->code()->size(), 7u);
    EXPECT_EQ(h.viewer->status(), texts::compareCode);
    ASSERT_TRUE(h.pump([&] { return host.count<msg::DesktopState>(connection) == 1; }));
    EXPECT_EQ(host.received(connection)[0], qm::wire::WireMessage(msg::DesktopState{"compare", ""}));

    h.viewer->confirmCode();
    EXPECT_EQ(h.viewer->status(), texts::waitingForApproval);
    EXPECT_FALSE(h.viewer->code());
    ASSERT_TRUE(h.pump([&] { return host.received(connection).size() == 3; }));
    EXPECT_EQ(host.received(connection)[1], qm::wire::WireMessage(msg::PairingConfirmed{}));
    EXPECT_EQ(host.received(connection)[2], qm::wire::WireMessage(msg::DesktopRequest{false, false}));
    EXPECT_TRUE(h.viewer->pins().empty()) << "nothing is pinned before the host shares";

    host.send(msg::DesktopState{"view", ""});
    ASSERT_TRUE(h.pump([&] { return h.viewer->mode() == "view"; }));
    EXPECT_EQ(h.viewer->status(), "Viewing Lab Mac");
    const auto stored = h.settings.dictionary("desktopViewerPins");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(*stored->at(target.id()).string(), qm::coding::base64Encode(host.publicKey()));

    // A second connection, by a viewer that read the pins afresh, skips the code.
    h.viewer.reset();
    h.make();
    h.viewer->connect(target, h.me());
    ASSERT_TRUE(waitingOnHost(h, host, 2));
    auto second = host.latest();
    host.send(msg::DesktopState{"pairing", ""});
    ASSERT_TRUE(h.pump([&] { return host.count<msg::DesktopRequest>(second) == 1; }));
    EXPECT_FALSE(h.viewer->code());
    EXPECT_EQ(host.count<msg::DesktopState>(second), 0u) << "no code was shown";
    host.send(msg::DesktopState{"control", "Controlling from afar"});
    ASSERT_TRUE(h.pump([&] { return h.viewer->mode() == "control"; }));
    EXPECT_EQ(h.viewer->status(), "Controlling from afar");
}

TEST(DesktopViewer, AHostThatSharesBeforeTheCodeWasComparedIsCutOffAndNotPinned) {
    qm::test::ScriptedDesktopHost host;
    Harness h;
    h.viewer->connect(targetOf(host), h.me());
    ASSERT_TRUE(waitingOnHost(h, host, 1));
    auto connection = host.latest();
    host.send(msg::DesktopState{"pairing", ""});
    ASSERT_TRUE(h.pump([&] { return h.viewer->code().has_value(); }));
    host.send(msg::DesktopState{"control", ""});  // the user never clicked "Codes Match"
    ASSERT_TRUE(h.pump([&] { return h.viewer->status() == texts::notCompared; }));
    EXPECT_EQ(h.viewer->mode(), "");
    EXPECT_TRUE(h.viewer->pins().empty());
    EXPECT_FALSE(h.settings.value("desktopViewerPins"));
    ASSERT_TRUE(h.pump([&] { return host.ended(connection); }));
    h.executor.advance(20s);
    h.settle();
    EXPECT_EQ(host.connectionCount(), 1u) << "a refused computer is not tried again";
}

TEST(DesktopViewer, AChangedIdentityIsRefusedWithoutAWordUntilTheUserForgetsIt) {
    qm::test::ScriptedDesktopHost host;
    Harness h;
    const Target target = targetOf(host);
    qm::settings::Value::Dictionary pins{{target.id(), qm::settings::Value(qm::coding::base64Encode(
                                                           std::vector<std::uint8_t>(32, 7)))}};
    h.settings.set("desktopViewerPins", qm::settings::Value(pins));
    h.viewer.reset();
    h.make();

    h.viewer->connect(target, h.me());
    ASSERT_TRUE(h.pump([&] { return h.viewer->status() == texts::identityChanged; }));
    EXPECT_EQ(h.viewer->mode(), "");
    ASSERT_TRUE(h.pump([&] { return host.latest() && host.ended(host.latest()); }));
    EXPECT_TRUE(host.received(host.latest()).empty()) << "no control record reaches the other computer";
    h.executor.advance(20s);
    h.settle();
    EXPECT_EQ(host.connectionCount(), 1u);
    EXPECT_EQ(h.viewer->status(), texts::identityChanged);

    h.viewer->forgetIdentity();
    EXPECT_FALSE(h.viewer->pins().contains(target.id()));
    EXPECT_FALSE(h.settings.dictionary("desktopViewerPins")->contains(target.id()));
    h.viewer->connect(*h.viewer->target(), h.me());
    ASSERT_TRUE(waitingOnHost(h, host, 2));
    host.send(msg::DesktopState{"pairing", ""});
    ASSERT_TRUE(h.pump([&] { return h.viewer->code().has_value(); }));
}

TEST(DesktopViewer, AnOfferRedeemsItsTokenOnlyFromTheRightComputerAndOnlyOnce) {
    qm::test::ScriptedDesktopHost host;
    Harness h;
    // The wrong key: refused before anything is sent.
    h.viewer->connect(Target::forOffer("Studio", "127.0.0.1", std::vector<std::uint8_t>(32, 1), "t0k"), h.me());
    // forOffer uses the desktop port; point it at the scripted host.
    Target wrong = *h.viewer->target();
    wrong.endpoint = qm::files::Endpoint::hostPort("127.0.0.1", host.port());
    h.viewer->connect(wrong, h.me());
    ASSERT_TRUE(h.pump([&] { return h.viewer->status() == texts::wrongComputer; }));
    EXPECT_TRUE(h.viewer->pins().empty());

    Target right = wrong;
    right.expectedKey = host.publicKey();
    h.viewer->connect(right, h.me());
    ASSERT_TRUE(waitingOnHost(h, host, 2));  // the wrong computer's connection was the first
    auto connection = host.latest();
    host.send(msg::DesktopState{"pairing", ""});
    ASSERT_TRUE(h.pump([&] { return host.received(connection).size() == 3; }));
    EXPECT_FALSE(h.viewer->code()) << "the offer's key stands for the code";
    EXPECT_EQ(host.received(connection)[1], qm::wire::WireMessage(msg::DesktopRedeem{"t0k"}));

    // A lost session reconnects without the token.
    host.send(msg::DesktopState{"view", ""});
    ASSERT_TRUE(h.pump([&] { return h.viewer->mode() == "view"; }));
    connection->channel->transport()->cancel();
    ASSERT_TRUE(h.pump([&] { return h.viewer->mode() == "reconnecting"; }));
    EXPECT_EQ(h.viewer->status(), "Reconnecting to Studio…");
    h.executor.advance(1s);
    ASSERT_TRUE(waitingOnHost(h, host, 3));
    auto again = host.latest();
    host.send(msg::DesktopState{"pairing", ""});
    ASSERT_TRUE(h.pump([&] { return host.count<msg::DesktopRequest>(again) == 1; }));
    EXPECT_EQ(host.count<msg::DesktopRedeem>(again), 0u);
}

TEST(DesktopViewer, HeartbeatPingsEveryTwoSecondsAnswersPingsAndDropsASilentHost) {
    qm::test::ScriptedDesktopHost host;
    Harness h;
    reachLive(h, host);
    auto connection = host.latest();
    for (int i = 1; i <= 3; ++i) {
        h.executor.advance(2s);
        ASSERT_TRUE(h.pump([&] { return host.count<msg::Ping>(connection) == std::size_t(i); }));
    }
    for (const auto& m : host.received(connection))
        if (m.is<msg::Ping>()) { EXPECT_EQ(*m.encode(), qm::coding::Bytes({'{', '"', 'p', 'i', 'n', 'g', '"', ':', '{', '"', '_', '0', '"', ':', '0', '}', '}'})); }
    host.send(msg::Ping{41});
    ASSERT_TRUE(h.pump([&] { return host.count<msg::Pong>(connection) == 1; }));
    for (const auto& m : host.received(connection))
        if (const auto* pong = m.as<msg::Pong>()) { EXPECT_EQ(pong->value, 41u); }

    // The host's ping was the last thing heard: 10 s later the viewer still holds on.
    h.settle();
    h.executor.advance(10s);
    h.settle();
    EXPECT_EQ(h.viewer->mode(), "view");
    h.executor.advance(2s);
    ASSERT_TRUE(h.pump([&] { return h.viewer->mode() == "reconnecting"; }));
    EXPECT_TRUE(h.pump([&] { return host.ended(connection); }));
}

TEST(DesktopViewer, ReconnectsFollowOneThreeAndEightSecondsAndAUserConnectionIsNeverRetried) {
    // A port with nothing behind it: every connection is refused at once.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t closedPort = ntohs(address.sin_port);
    ::close(probe);

    Harness h;
    const Target nowhere = Target::atAddress("nowhere", "127.0.0.1", closedPort);
    h.viewer->connect(nowhere, h.me());
    ASSERT_TRUE(h.pump([&] { return h.viewer->status() == texts::noAnswer; }));
    EXPECT_EQ(h.viewer->mode(), "");
    h.executor.advance(30s);
    h.settle();
    EXPECT_EQ(h.opened.size(), 1u);

    // A live session that is lost: attempts after 1 s, then 3 s and 8 s after each failure.
    auto host = std::make_unique<qm::test::ScriptedDesktopHost>("Lab Mac");
    reachLive(h, *host);
    const std::uint16_t livePort = host->port();
    h.opened.clear();
    const auto lostAt = h.executor.now();
    host.reset();  // the host goes away for good; its port stays closed
    ASSERT_TRUE(h.pump([&] { return h.viewer->mode() == "reconnecting"; }));
    EXPECT_EQ(h.viewer->status(), "Reconnecting to 127.0.0.1:" + std::to_string(livePort) + "…");
    for (int step = 0; step < 3; ++step) {
        h.executor.advance(std::chrono::seconds(step == 0 ? 1 : step == 1 ? 3 : 8));
        ASSERT_TRUE(h.pump([&] { return h.opened.size() == std::size_t(step + 1) && h.viewer->mode() != "connecting"; }));
    }
    ASSERT_EQ(h.opened.size(), 3u);
    EXPECT_EQ(h.opened[0].first - lostAt, 1s);
    EXPECT_EQ(h.opened[1].first - h.opened[0].first, 3s);
    EXPECT_EQ(h.opened[2].first - h.opened[1].first, 8s);
    EXPECT_EQ(h.viewer->status(), texts::noAnswer);
    h.executor.advance(30s);
    h.settle();
    EXPECT_EQ(h.opened.size(), 3u) << "the third attempt is the last";
}

TEST(DesktopViewer, NoAnswerWithinTenSecondsEndsTheAttempt) {
    // Accepts TCP but never answers the handshake.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);

    Harness h;
    h.viewer->connect(Target::atAddress("quiet", "127.0.0.1", ntohs(address.sin_port)), h.me());
    h.settle(300ms);
    h.executor.advance(9900ms);
    h.settle();
    EXPECT_EQ(h.viewer->mode(), "connecting");
    h.executor.advance(200ms);
    EXPECT_TRUE(h.pump([&] { return h.viewer->status() == texts::noAnswer; }));
    ::close(silent);
}

TEST(DesktopViewer, AlreadyConnectedIsRetriedEvenFromAUserConnection) {
    qm::test::ScriptedDesktopHost host;
    Harness h;
    h.viewer->connect(targetOf(host), h.me());
    ASSERT_TRUE(waitingOnHost(h, host, 1));
    host.send(msg::DesktopState{"ended", std::string(texts::alreadyConnected)});
    ASSERT_TRUE(h.pump([&] { return h.viewer->mode() == "reconnecting"; }));
    h.executor.advance(1s);
    ASSERT_TRUE(h.pump([&] { return host.connectionCount() == 2; }));

    // Any other end is final, with the host's words.
    ASSERT_TRUE(waitingOnHost(h, host, 2));
    host.send(msg::DesktopState{"ended", "Sharing ended."});
    ASSERT_TRUE(h.pump([&] { return h.viewer->status() == "Sharing ended."; }));
    EXPECT_EQ(h.viewer->mode(), "");
    host.send(msg::Goodbye{});
}

TEST(DesktopViewer, WithoutAnIdentityNothingIsOpened) {
    Harness h;
    h.viewer->connect(Target::atAddress("Far", "127.0.0.1"), std::nullopt);
    EXPECT_EQ(h.viewer->status(), texts::notStarted);
    EXPECT_EQ(h.viewer->mode(), "");
    EXPECT_EQ(h.viewer->target()->name, "Far");
    EXPECT_TRUE(h.opened.empty());
}

TEST(DesktopViewer, VideoShowsTheQuadrantsAndTheInputGateOpensOnlyWithControlAndAPicture) {
    for (auto codec : {qm::media::VideoPacket::Codec::hevc, qm::media::VideoPacket::Codec::h264}) {
        SCOPED_TRACE(codec == qm::media::VideoPacket::Codec::hevc ? "hevc" : "h264");
        const auto frames = qm::test::ScriptedDesktopHost::encodedFrames(codec, 4);
        ASSERT_GE(frames.size(), 4u);
        qm::test::ScriptedDesktopHost host;
        Harness h;
        reachLive(h, host, "control");
        auto connection = host.latest();
        h.viewer->send(msg::KeyDown{8, qm::wire::KeyModifiers(2)});
        h.viewer->send(msg::KeyUp{8, qm::wire::KeyModifiers(2)});

        // Video before the capture is ready is dropped and asks for nothing.
        connection->channel->sendVideo(frames[0]);
        h.settle();
        EXPECT_FALSE(h.viewer->hasFrame());
        host.send(msg::CaptureStatusMessage{qm::wire::CaptureStatus::ready});
        ASSERT_TRUE(h.pump([&] { return h.viewer->captureReady(); }));
        ASSERT_TRUE(h.pump([&] { return host.count<msg::RequestKeyframe>(connection) == 1; }));
        for (const auto& f : frames) connection->channel->sendVideo(f);
        ASSERT_TRUE(h.pump([&] {
            std::lock_guard guard(h.pictureLock);
            return h.pictures >= 4;
        }));
        EXPECT_EQ(h.viewer->imageSize(), (std::pair<double, double>(1280, 720)));
        EXPECT_TRUE(h.viewer->hasFrame());
        h.settle();
        EXPECT_EQ(host.count<msg::RequestKeyframe>(connection), 1u) << "exactly one request after ready";
        {
            std::lock_guard guard(h.pictureLock);
            const int xs[2] = {320, 960}, ys[2] = {180, 540};
            for (int q = 0; q < 4; ++q) {
                const auto p = h.picture->pixel(xs[q % 2], ys[q / 2]);
                const auto want = qm::test::ScriptedDesktopHost::quadrants[q];
                EXPECT_NEAR(p.red, want.red, 8) << q;
                EXPECT_NEAR(p.green, want.green, 8) << q;
                EXPECT_NEAR(p.blue, want.blue, 8) << q;
            }
        }
        // A forged keyframe claiming 16000 x 16000 keeps the picture and asks for a keyframe.
        {
            auto forged = qm::media::VideoPacket::parse(frames[0]);
            forged->width = 16000;
            forged->height = 16000;
            h.executor.advance(1s);
            connection->channel->sendVideo(forged->serialized());
            ASSERT_TRUE(h.pump([&] { return host.count<msg::RequestKeyframe>(connection) == 2; }));
            EXPECT_EQ(h.viewer->imageSize(), (std::pair<double, double>(1280, 720)));
            std::lock_guard guard(h.pictureLock);
            EXPECT_TRUE(h.picture);
        }
        connection->channel->sendVideo(frames[0]);
        ASSERT_TRUE(h.pump([&] {
            std::lock_guard guard(h.pictureLock);
            return h.pictures >= 5;
        }));

        h.viewer->send(msg::KeyDown{1, qm::wire::KeyModifiers(8)});
        h.viewer->send(msg::KeyUp{1, qm::wire::KeyModifiers(8)});
        ASSERT_TRUE(h.pump([&] { return host.count<msg::KeyUp>(connection) == 2; }));
        EXPECT_EQ(host.count<msg::KeyDown>(connection), 1u) << "only the key-down sent with control and a picture";

        // Inter frames after a reset: at most one request per 0.5 s.
        host.send(msg::CaptureStatusMessage{qm::wire::CaptureStatus::interrupted});
        ASSERT_TRUE(h.pump([&] { return h.viewer->status() == "Display unavailable: interrupted"; }));
        EXPECT_FALSE(h.viewer->hasFrame());
        EXPECT_EQ(h.viewer->imageSize(), (std::pair<double, double>(0, 0)));
        host.send(msg::CaptureStatusMessage{qm::wire::CaptureStatus::ready});
        ASSERT_TRUE(h.pump([&] { return h.viewer->captureReady(); }));
        const std::size_t before = host.count<msg::RequestKeyframe>(connection);
        // When each request was sent, in virtual time. Each frame is handed to the viewer as its
        // channel would, then a key-up (always let through) follows it on the same ordered stream:
        // once the host has the key-up it has every request the frame caused, however loaded the
        // machine, so a request is counted at the frame that sent it.
        std::vector<qm::runtime::ContinuousTime> seen;
        std::size_t counted = before;
        for (int i = 0; i < 90; ++i) {  // 3 s at 30 frames a second, never a keyframe
            const std::size_t keyUps = host.count<msg::KeyUp>(connection);
            h.viewer->receiveVideo(frames[1 + i % 3]);
            h.viewer->send(msg::KeyUp{1, qm::wire::KeyModifiers(0)});
            ASSERT_TRUE(h.pump([&] { return host.count<msg::KeyUp>(connection) == keyUps + 1; }));
            for (const auto now = host.count<msg::RequestKeyframe>(connection); counted < now; ++counted)
                seen.push_back(h.executor.now());
            h.executor.advance(33333us);
        }
        h.settle();
        const std::size_t further = host.count<msg::RequestKeyframe>(connection) - before;
        EXPECT_LE(further, 7u);  // the ready report's own, then at most 6
        EXPECT_GE(further, 2u);
        // After the ready report's own: more than 0.5 s apart.
        for (std::size_t i = 2; i < seen.size(); ++i) EXPECT_GT(seen[i] - seen[i - 1], 500ms) << i;
    }
}

TEST(DesktopViewer, ForgetRemovesThePinAndUnlinksTheCurrentTarget) {
    Harness h;
    qm::settings::Value::Dictionary pins{{"10.77.1.2:47021", qm::settings::Value("a2V5")},
                                         {"10.77.9.9:47021", qm::settings::Value("b3RoZXI=")}};
    h.settings.set("desktopViewerPins", qm::settings::Value(pins));
    h.viewer.reset();
    h.make();
    h.viewer->connect(Target::atAddress("Linked", "10.77.1.2"), std::nullopt);
    h.viewer->forget("10.77.9.9");
    EXPECT_TRUE(h.viewer->target());
    EXPECT_EQ(h.viewer->pins().size(), 1u);
    h.viewer->forget("10.77.1.2");
    EXPECT_FALSE(h.viewer->target());
    EXPECT_EQ(h.viewer->status(), texts::unlinked);
    EXPECT_TRUE(h.settings.dictionary("desktopViewerPins")->empty());
}

TEST(ViewerPins, AStoreWithAnyValueThatIsNotATextCountsAsEmpty) {
    qm::test::TempDir dir;
    qm::settings::SettingsStore store(dir.file("d.json"));
    const std::vector<std::pair<qm::settings::Value, std::size_t>> cases = {
        {qm::settings::Value("not a dictionary"), 0},
        {qm::settings::Value(qm::settings::Value::Dictionary{{"a:1", qm::settings::Value("x")}, {"b:2", qm::settings::Value(3)}}), 0},
        {qm::settings::Value(qm::settings::Value::Dictionary{{"a:1", qm::settings::Value("x")}, {"b:2", qm::settings::Value("y")}}), 2},
        {qm::settings::Value(qm::settings::Value::Dictionary{}), 0},
    };
    for (const auto& [value, size] : cases) {
        store.set("desktopViewerPins", value);
        EXPECT_EQ(qm::host::viewer::ViewerPins::load(store).byEndpoint.size(), size);
    }
}

TEST(DesktopViewer, SpecialKeyText) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"\t", true}, {"\x7f", true}, {"\xef\x9c\x80", true} /* U+F700, up arrow */, {"\xef\xa3\xbf", true},
        {"a", false}, {"", false}, {"é", false}, {"\xef\xa4\x80", false} /* U+F900 */, {"ab\r", true},
    };
    for (const auto& [text, special] : cases) EXPECT_EQ(qm::host::viewer::isSpecialKeyText(text), special) << text;
}
