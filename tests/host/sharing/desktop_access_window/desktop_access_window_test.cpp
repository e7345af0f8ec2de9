// The Desktop Access and Share My Screen windows on Qt's offscreen platform, over a real model
// whose channels go to a scripted viewer or recipient on loopback: the person's clicks reach the
// model, and what the window shows follows it.
#include "host/sharing/desktop_access_window/desktop_access_window.h"
#include "host/wording/linux_words.h"
#include "kit/channel/event_stream.h"
#include "kit/channel/host_listener.h"
#include "kit/channel/secure_channel.h"
#include "kit/coding/base64.h"
#include "kit/runtime/manual_executor.h"
#include "kit/wire/wire_message.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace desktop_access_window_test {

using namespace std::chrono_literals;
using qm::channel::DeviceIdentity;
using qm::channel::HostListener;
using qm::channel::SecureChannel;
using qm::host::desktop::DesktopSharing;
using namespace qm::host::desktop_window;

// Keeps the test listeners off the machine's other network interfaces; the options not set here
// keep their defaults.
HostListener::Options loopbackOnly() {
    HostListener::Options o;
    o.bindAddress = "127.0.0.1";
    return o;
}

// This computer's model on virtual time, with two displays and its stores in memory.
struct Host {
    // The environment's callbacks hold this and the executor's address, so a Host has to stay at
    // one address for as long as its model lives.
    Host() {
        qm::host::desktop::DesktopSharingEnvironment env;
        env.executor = &executor;
        env.log = [this](std::string_view line) { logged.emplace_back(line); };
        env.displays = [] {
            // The ids 4 and 9 are not positions in the list, so a later check for {9} can only be
            // met by the display's id, not by its index.
            return std::vector<qm::wire::DisplayInfo>{{4, "Left", 1920, 1080}, {9, "Right", 2560, 1440}};
        };
        env.captureAllowed = [] { return true; };
        // done is posted, not called, so the model hears of the capture in a later executor turn
        // and not while it is still inside attach.
        env.video.attach = [this](const qm::host::desktop::Channel&, std::uint32_t,
                                  std::function<void(qm::host::desktop::DisplayCapture)> done) {
            executor.post([done] { done({true, {}}); });
        };
        // A name never stored gives nullopt, which is a different answer from stored text that
        // happens to be empty.
        env.load = [this](std::string_view name) -> std::optional<std::string> {
            auto found = stored.find(std::string(name));
            if (found == stored.end()) return std::nullopt;
            return found->second;
        };
        env.store = [this](std::string_view name, std::string_view value) {
            stored[std::string(name)] = std::string(value);
            return true;
        };
        model = DesktopSharing::make(std::move(env));
    }
    // The channels' last events are handled while the executor still exists.
    ~Host() {
        // The callback a test sets refers to its window, a local declared after the Host and so
        // already destroyed here. stopAll could otherwise refresh a window that is gone.
        model->onChange = nullptr;
        model->stopAll();
        // Forty rounds of 5 ms leave at least 200 ms of real time, because the channels work on
        // sockets and not on the executor's virtual clock.
        for (int i = 0; i < 40; ++i) {
            executor.runReady();
            std::this_thread::sleep_for(5ms);
        }
        // Released by hand, not left to member destruction, so that work posted while the model
        // goes can still be run by the line below.
        model.reset();
        executor.runReady();
    }
    // Runs the model's and Qt's work until `done` holds (bound: 10 s of real time).
    template <class Done>
    bool pump(Done done) {
        // Only real time bounds the wait. Virtual time is not advanced here, so pumping alone does
        // not move the clock that the window reads through env.now.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            executor.runReady();
            QApplication::processEvents();
            // Asked after both queues have run, so done sees this round's results, for example a
            // model change and the window refresh it led to.
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Declared before model and therefore destroyed after it; the model was given a plain pointer
    // to this executor.
    qm::runtime::ManualExecutor executor;
    std::vector<std::string> logged;
    std::map<std::string, std::string> stored;
    std::shared_ptr<DesktopSharing> model;
};

// The labels' texts as a person reads them (names without their marks).
std::vector<std::string> shownLabels(QWidget& window) {
    std::vector<std::string> out;
    // isVisibleTo asks whether the label would show if the window did, so labels on hidden parts
    // are left out without the window itself having to be on screen.
    for (auto* label : window.findChildren<QLabel*>())
        if (label->isVisibleTo(&window) && !label->text().isEmpty())
            out.push_back(qm::host::wording::withoutNameMarks(label->text().toStdString()));
    return out;
}
// Compares whole labels, not parts of them, so an expected text has to be the complete sentence,
// including any quotation marks.
bool shows(QWidget& window, const std::string& text) {
    for (const auto& label : shownLabels(window))
        if (label == text) return true;
    return false;
}
// Gives the first visible button with exactly this text, or null if there is none. A disabled
// button is still found, so tests check isEnabled separately. Check boxes need the type named, as
// in find<QCheckBox>.
template <class Button = QPushButton>
Button* find(QWidget& window, const std::string& text) {
    for (auto* button : window.findChildren<Button*>())
        if (button->isVisibleTo(&window) && button->text().toStdString() == text) return button;
    return nullptr;
}

// Follows one viewer from comparing codes through request, choice and viewing to being forgotten.
// The order matters, since later steps use the session and the grant that earlier ones made.
TEST(DesktopAccessWindow, TheCardTakesThePersonsAnswerAndTheComputerIsRemembered) {
    Host host;
    DesktopAccessEnvironment env;
    env.model = host.model;
    bool screenRecording = false;
    env.screenRecording = [&] { return screenRecording; };
    env.accessibility = [] { return true; };
    env.now = [&] { return host.executor.wallNow(); };
    DesktopAccessWindow window(env);
    // This link is what lets the later waits on the window's contents succeed: pump runs the
    // model, the model reports a change, and the window redraws.
    host.model->onChange = [&] { window.refresh(); };
    window.show();
    EXPECT_TRUE(shows(window, "No One Is Viewing This Computer"));
    EXPECT_TRUE(shows(window, "Screen Capture is off, so other computers see nothing of this computer."));
    screenRecording = true;
    // Flipping the flag does not pass through the model, so no onChange comes and the window has
    // to be told to read it again.
    window.refresh();
    EXPECT_FALSE(shows(window, "Screen Capture is off, so other computers see nothing of this computer."));

    HostListener listener(DeviceIdentity::generate("Office"), 0, false,
                          [&](std::shared_ptr<SecureChannel> channel) {
                              // The callback only posts. accept runs when pump drains the
                              // executor, so the model is used on the test's own thread.
                              host.executor.post([&host, channel] { host.model->accept(channel); });
                          },
                          [](qm::channel::ChannelFailure) {}, loopbackOnly());
    // The listener was given port 0, so the system picks a free port and start hands back the one
    // to connect to.
    const auto port = listener.start();
    ASSERT_TRUE(port);
    auto identity = DeviceIdentity::generate("Studio\n\u202Ebad");
    identity.desktopSession = true;
    auto opened = SecureChannel::connect("127.0.0.1", *port, identity)->waitFor(10s);
    // Two failures are told apart: opened is empty when nothing came within 10 s, and *opened is
    // false when the attempt ended without a channel.
    ASSERT_TRUE(opened && *opened);
    auto viewer = **opened;
    viewer->send(qm::wire::msg::DesktopState{"compare", ""});
    // The empty check comes first, so sessions()[0] is read only once there is a session.
    ASSERT_TRUE(host.pump([&] { return !host.model->sessions().empty() && host.model->sessions()[0]->comparing; }));

    // Comparing: the name shown cleaned, the code, and only Decline.
    const auto& session = host.model->sessions()[0];
    const std::string title = "\u201C" + session->name + "\u201D wants to see this computer";
    EXPECT_EQ(session->name, "Studiobad") << "the line feed and the direction override are left out";
    EXPECT_TRUE(shows(window, title));
    // The code is taken from the viewer's end of the channel, so a match shows that both ends
    // arrived at the same one.
    EXPECT_TRUE(shows(window, viewer->comparisonCode()->description()));
    EXPECT_FALSE(shows(window, "No One Is Viewing This Computer"));
    EXPECT_TRUE(find(window, "Decline"));
    EXPECT_FALSE(find(window, "Allow Viewing"));

    viewer->send(qm::wire::msg::PairingConfirmed{});
    viewer->send(qm::wire::msg::DesktopRequest{false, false});
    ASSERT_TRUE(host.pump([&] { return session->pending; }));
    EXPECT_TRUE(shows(window, "Someone there confirmed the codes match. Choose what it may do."));
    // A box's text is the display's name, two spaces, then width and height around U+00D7, the
    // multiplication sign, not the letter x.
    auto* left = find<QCheckBox>(window, "Left  1920 \u00D7 1080");
    auto* right = find<QCheckBox>(window, "Right  2560 \u00D7 1440");
    ASSERT_TRUE(left && right);
    // The first display starts out ticked, so the click below unticks it and leaves nothing
    // chosen.
    EXPECT_TRUE(left->isChecked());
    EXPECT_FALSE(right->isChecked());
    left->click();
    // The result is dropped because the next line states the expectation and fails with its own
    // message if the wait ran out.
    host.pump([&] { return !find(window, "Allow Viewing")->isEnabled(); });
    EXPECT_FALSE(find(window, "Allow Viewing")->isEnabled()) << "nothing chosen, nothing to allow";
    EXPECT_FALSE(find(window, "Allow Control")->isEnabled());
    // Looked up again instead of using right, so the click does not depend on that widget having
    // outlived the refreshes since.
    find<QCheckBox>(window, "Right  2560 \u00D7 1440")->click();
    host.pump([&] { return find(window, "Allow Viewing")->isEnabled(); });
    // Ticked before Allow Viewing, because the answer is given by that button; the grant checks
    // below rest on this box.
    find<QCheckBox>(window, "Remember this computer")->click();
    find(window, "Allow Viewing")->click();
    ASSERT_TRUE(host.pump([&] { return session->viewing; }));

    // Viewing the display chosen, remembered with it, and shown as connected.
    EXPECT_EQ(session->allowed, (std::set<std::uint32_t>{9}));
    const auto& grants = host.model->grants();
    ASSERT_EQ(grants.size(), 1u);
    const auto& grant = grants.begin()->second;
    // The grant is tied to the viewer's public key in base64. The name is kept beside it and is
    // not what identifies the computer.
    EXPECT_EQ(grant.peer, qm::coding::base64Encode(identity.publicKey()));
    EXPECT_FALSE(grant.control);
    EXPECT_EQ(grant.displays, (std::set<std::uint32_t>{9}));
    EXPECT_EQ(grant.name, session->name);
    // Shows that the grant reached the store and not only the model's memory.
    EXPECT_TRUE(host.stored.count("desktopSharingGrants"));
    ASSERT_TRUE(host.pump([&] { return shows(window, "Can view"); }));
    // The lambda runs only when the check fails, and then adds the model's log and the visible
    // labels to the failure message.
    EXPECT_TRUE(shows(window, "Connected Now")) << [&] {
        std::string all;
        for (const auto& l : host.logged) all += l + "\n";
        for (const auto& l : shownLabels(window)) all += "label " + l + "\n";
        return all;
    }();
    EXPECT_TRUE(shows(window, "Remembered Computers"));
    EXPECT_TRUE(find(window, "Stop Sharing"));
    EXPECT_FALSE(find(window, "Take Back")) << "only a controlling computer can have control taken back";
    EXPECT_FALSE(find(window, "Decline"));

    // Forget: the grant goes and so does the session.
    find(window, "Forget")->click();
    // Forgetting a computer that is connected also ends its session, so the window returns to the
    // state it opened in.
    ASSERT_TRUE(host.pump([&] { return host.model->sessions().empty(); }));
    EXPECT_TRUE(host.model->grants().empty());
    EXPECT_TRUE(shows(window, "No One Is Viewing This Computer"));
    EXPECT_FALSE(shows(window, "Remembered Computers"));
}

// Names sort without regard to case and with numbers by value: 2 comes before 10. Plain byte order
// would give Mac 1, Mac 10, mac 2, and the order of the keys a, b, c would give Mac 10, mac 2, Mac
// 1.
TEST(DesktopAccessWindow, RememberedComputersInNameOrder) {
    Host host;
    host.stored["desktopSharingGrants"] =
        R"({"a":{"name":"Mac 10","peer":"a","control":true,"displays":[1]},)"
        R"("b":{"name":"mac 2","peer":"b","control":false,"displays":[1]},)"
        R"("c":{"name":"Mac 1","peer":"c","control":false,"displays":[1]}})";
    Host loaded;
    loaded.stored = host.stored;
    // Replaces the model that Host's constructor made while stored was still empty, so this one
    // starts with the grants already in place.
    loaded.model = DesktopSharing::make([&] {
        qm::host::desktop::DesktopSharingEnvironment env;
        env.executor = &loaded.executor;
        env.load = [&](std::string_view name) -> std::optional<std::string> { return loaded.stored[std::string(name)]; };
        return env;
    }());
    DesktopAccessEnvironment env;
    env.model = loaded.model;
    DesktopAccessWindow window(env);
    window.show();
    std::vector<std::string> names;
    // rfind with position 0 matches only at the start, which picks out the name labels and passes
    // over the window's other texts.
    for (const auto& label : shownLabels(window))
        if (label.rfind("Mac", 0) == 0 || label.rfind("mac", 0) == 0) names.push_back(label);
    EXPECT_EQ(names, (std::vector<std::string>{"Mac 1", "mac 2", "Mac 10"}));
    // Comes from Mac 10, the only one of the three stored with control set to true.
    EXPECT_TRUE(shows(window, "Can view and control"));
}

// Here this computer connects out and the listener plays the other one, the reverse of the access
// window's test.
TEST(ScreenOfferWindow, FindCompareSendAndAccepted) {
    Host host;
    // Guards received, which the listener's callback writes while the test thread may be reading
    // it.
    std::mutex mutex;
    std::shared_ptr<SecureChannel> received;
    HostListener recipient(DeviceIdentity::generate("Studio"), 0, false,
                           [&](std::shared_ptr<SecureChannel> channel) {
                               std::lock_guard lock(mutex);
                               received = std::move(channel);
                           },
                           [](qm::channel::ChannelFailure) {}, loopbackOnly());
    const auto port = recipient.start();
    ASSERT_TRUE(port);
    ScreenOfferEnvironment env;
    env.model = host.model;
    bool paused = true;
    env.sharingPaused = [&] { return paused; };
    const auto identity = DeviceIdentity::generate("Office");
    // Hands out one identity made beforehand. Generating it inside the lambda would give a new key
    // at each call.
    env.identity = [&] { return std::optional(identity); };
    env.displays = [] { return std::vector<qm::wire::DisplayInfo>{{4, "Left", 1920, 1080}}; };
    ScreenOfferWindow window(env);
    host.model->onChange = [&] { window.refresh(); };
    window.present();
    EXPECT_EQ(window.windowTitle(), "Share My Screen");

    // The pointer is used again after setAddress and refresh, so the test relies on the window
    // keeping this button through both.
    auto* findButton = find(window, "Find Computer");
    ASSERT_TRUE(findButton);
    // Two things hold the button back, the missing address and the pause. They are lifted one at a
    // time to show that each is enough.
    EXPECT_FALSE(findButton->isEnabled());
    window.setAddress("127.0.0.1:" + std::to_string(*port));
    EXPECT_FALSE(findButton->isEnabled()) << "sharing is paused";
    EXPECT_TRUE(shows(window, "Sharing is paused. Resume it from the tray icon to offer your screen."));
    paused = false;
    window.refresh();
    ASSERT_TRUE(findButton->isEnabled());
    findButton->click();
    EXPECT_TRUE(shows(window, "Finding \u201C127.0.0.1:" + std::to_string(*port) + "\u201D"));

    ASSERT_TRUE(host.pump([&] { return find(window, "Send Offer") != nullptr; }));
    std::shared_ptr<SecureChannel> channel;
    {
        // Copied under the lock and used without it afterwards, so the callback is never kept
        // waiting during the checks.
        std::lock_guard lock(mutex);
        channel = received;
    }
    ASSERT_TRUE(channel);
    EXPECT_TRUE(shows(window, channel->comparisonCode()->description()));
    EXPECT_TRUE(shows(window, "\u201CStudio\u201D should show this same code. Send the offer only if it does."));
    // Taken before the click, so the offer cannot arrive ahead of the stream that is to show it.
    auto stream = channel->events();
    find(window, "Send Offer")->click();
    EXPECT_TRUE(shows(window, "Someone there needs to accept. The offer is withdrawn after two minutes."));
    std::optional<qm::wire::WireMessage> offer;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!offer) {
        // Waits for what is left of one shared deadline, so a run of other events cannot stretch
        // the wait beyond 10 s. The executor is not run in this loop, so the offer has to go out
        // without its help.
        auto next = stream.nextFor(deadline - std::chrono::steady_clock::now());
        // Ends on a timeout as well as on a closed channel; offer then stays empty and the
        // assertion after the loop fails.
        if (!next || !*next) break;
        if ((*next)->message && (*next)->message->as<qm::wire::msg::DesktopOffer>()) offer = (*next)->message;
    }
    ASSERT_TRUE(offer);
    // The offer names the display by its title, not by its id 4.
    EXPECT_EQ(offer->as<qm::wire::msg::DesktopOffer>()->display, "Left");
    channel->send(qm::wire::msg::DesktopState{"accepted", "Opening the shared display."});
    ASSERT_TRUE(host.pump([&] { return find(window, "Done") != nullptr; }));
    EXPECT_TRUE(shows(window, "Screen Shared"));
    EXPECT_TRUE(shows(window, "Studio accepted the screen."));
    find(window, "Done")->click();
    EXPECT_FALSE(window.isVisible());
}

}  // namespace desktop_access_window_test

// Widgets need a QApplication, so the tests have their own main, and app outlives every test.
int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt picks its platform plugin while this object is built, so the variable has to be set
    // before it.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
