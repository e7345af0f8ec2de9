// The window's decisions: pages, texts, the typed address, reach verdicts and the nearby list.
#include "host/viewer/engine/desktop_viewer.h"
#include "host/viewer/engine/viewer_pages.h"
#include "host/wording/linux_words.h"

#include "kit/channel/secure_channel.h"
#include "kit/runtime/manual_executor.h"

#include <gtest/gtest.h>

using namespace qm::host::viewer;
using qm::host::wording::givenName;

namespace {

// Builds a real viewer on an executor that is stepped by hand, then checks the pure functions that
// turn its state into pages, titles, buttons and notes. Tests move the viewer with connect and
// disconnect and read the result straight away; the status text given to disconnect is what picks
// the end page's wording. Address parsing, reach verdicts and the nearby list need no viewer and
// are checked from plain values. The executor is declared before the viewer, so it outlives the
// viewer that holds a raw pointer to it.
struct Engine {
    qm::runtime::ManualExecutor executor;
    std::unique_ptr<DesktopViewer> viewer;
    Engine() {
        DesktopViewer::Environment env;
        env.executor = &executor;
        // Nothing is ever opened: every attempt stays pending until it is cancelled.
        env.open = [](const std::string& host, std::uint16_t port, const qm::channel::DeviceIdentity& identity) {
            return qm::channel::SecureChannel::connect(host, port, identity, {std::chrono::hours(1)});
        };
        viewer = std::make_unique<DesktopViewer>(std::move(env));
    }
};

}  // namespace

TEST(ViewerPages, PageRuleAndEndPageTexts) {
    Engine e;
    WindowState window;
    EXPECT_EQ(pageFor(*e.viewer, window), ViewerPage::list);
    // Without an identity the attempt ends at once, so the end page shows with no step of the
    // executor.
    e.viewer->connect(Target::atAddress("Studio", "192.0.2.1"), std::nullopt);
    EXPECT_EQ(pageFor(*e.viewer, window), ViewerPage::ended);
    // The computer's name stands in the texts as given.
    EXPECT_EQ(endedTexts(*e.viewer).title, "Couldn’t Show “" + givenName("Studio") + "”");
    EXPECT_EQ(endedTexts(*e.viewer).detail, texts::notStarted);
    // Choosing another computer replaces the end page with the list, though the viewer's own state
    // is unchanged.
    window.choosing = true;
    EXPECT_EQ(pageFor(*e.viewer, window), ViewerPage::list);
    EXPECT_EQ(subtitle(*e.viewer, ViewerPage::list), "");

    // With an identity the attempt stays pending, which holds the viewer on the connecting page
    // until the first disconnect below.
    e.viewer->connect(Target::atAddress("127.0.0.1:5000", "127.0.0.1", 5000), qm::channel::DeviceIdentity::generate("Me"));
    EXPECT_EQ(pageFor(*e.viewer, window), ViewerPage::connecting) << "choosing has no effect while connecting";
    // Expected texts pass the name through givenName as the viewer's texts do; comparing with the
    // raw string would fail wherever that function alters a name.
    const std::string lab = givenName("127.0.0.1:5000");
    EXPECT_EQ(connectingTexts(*e.viewer).title, "Connecting to " + lab);
    EXPECT_EQ(connectingTexts(*e.viewer).detail, "This usually takes a few seconds.");
    EXPECT_EQ(subtitle(*e.viewer, ViewerPage::connecting), lab);
    // Left set, this would turn each end page in the loop below into the list.
    window.choosing = false;

    // An empty detail means the row doesn't check it.
    struct Case {
        std::string status;
        std::string title, detail, button;
        bool forgets, warning;
    };
    // Two different statuses lead to "Session Ended". In the last two rows the status itself
    // becomes the detail, under the general title.
    const std::vector<Case> cases = {
        {std::string(texts::identityChanged), "This Computer’s Identity Changed", "", "Forget Identity…", true, true},
        {"Disconnected.", "Disconnected", "You’re no longer viewing “" + lab + "”.", "Reconnect", false, false},
        {"Sharing ended.", "Session Ended", "“" + lab + "” stopped sharing its screen.", "Reconnect", false, false},
        {"The host ended sharing.", "Session Ended", "“" + lab + "” stopped sharing its screen.", "Reconnect", false,
         false},
        {std::string(texts::connectionLost), "Couldn’t Show “" + lab + "”", std::string(texts::connectionLost),
         "Try Again", false, true},
        {std::string(texts::noAnswer), "Couldn’t Show “" + lab + "”", std::string(texts::noAnswer), "Try Again",
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Only the first pass ends a live attempt; later passes just replace the status. The
        // target must survive them all, because the titles still quote its name.
        e.viewer->disconnect(c.status);
        EXPECT_EQ(pageFor(*e.viewer, window), ViewerPage::ended);
        const auto t = endedTexts(*e.viewer);
        EXPECT_EQ(t.title, c.title);
        if (!c.detail.empty()) { EXPECT_EQ(t.detail, c.detail); }
        EXPECT_EQ(t.warning, c.warning);
        EXPECT_EQ(endButtons(*e.viewer).second, c.button);
        EXPECT_EQ(endButtons(*e.viewer).forgets, c.forgets);
    }
    // The last status was an unanswered attempt, so this title depends on the target's name and
    // not on the identity page being shown.
    EXPECT_EQ(forgetTitle(*e.viewer), "Forget the saved identity of “" + lab + "”?");
}

TEST(ViewerPages, NotesNoticesAndToolbar) {
    // Statuses that are empty, or that tell of viewing, controlling or an unavailable display,
    // give no note; others come back word for word.
    EXPECT_FALSE(statusNote(""));
    EXPECT_FALSE(statusNote("Viewing Lab"));
    EXPECT_FALSE(statusNote("Controlling Lab"));
    EXPECT_FALSE(statusNote("Display unavailable: interrupted"));
    EXPECT_EQ(statusNote("Waiting for host approval…"), "Waiting for host approval…");
    // The word is found whatever its case.
    EXPECT_TRUE(mentionsApproval("Waiting for APPROVAL on the host."));
    EXPECT_EQ(actualSizeHelp(true), "Fit the screen to the window");
    EXPECT_EQ(appSwitcherModifier(qm::input::HostPlatform::windows).rawValue, 4);
    EXPECT_EQ(appSwitcherModifier(qm::input::HostPlatform::mac).rawValue, 8);

    Engine e;
    EXPECT_EQ(pictureNotice(*e.viewer), "Waiting for the picture…");
    const auto idle = controlButton(*e.viewer);
    EXPECT_EQ(idle.label, "Request Control");
    EXPECT_TRUE(idle.enabled);
    // Disconnecting serves here to set a status on a viewer that never connected: a status that
    // mentions approval is enough to disable the button.
    e.viewer->disconnect("Waiting for approval on the host.");
    EXPECT_FALSE(controlButton(*e.viewer).enabled);
}

TEST(ViewerPages, TypedAddresses) {
    // Knows one computer, in any case. It matches the whole name, so typedTarget must strip spaces
    // and the port before asking: "studio:5000" itself would find nothing.
    const LinkedLookup linked = [](const std::string& name) -> std::optional<LinkedComputer> {
        std::string lower = name;
        // The cast matters because tolower is undefined for a negative char.
        for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == "studio") return LinkedComputer{"Studio", {}, "10.77.3.5"};
        return std::nullopt;
    };
    struct Case {
        std::string typed;
        std::string name, id;
    };
    // A linked name takes its stored spelling and address, with 47021 when no port is typed. Ports
    // 0 and 99999 lie outside 1 to 65535, so "lab.local:0" is taken whole as a host, and its colon
    // puts it in brackets: "[lab.local:0]:47021".
    const std::vector<Case> cases = {
        {"  STUDIO \n", "Studio", "10.77.3.5:47021"},
        {"studio:5000", "Studio", "10.77.3.5:5000"},
        {"127.0.0.1:5000", "127.0.0.1:5000", "127.0.0.1:5000"},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1:47021"},
        {"[::1]:47021", "[::1]:47021", "[::1]:47021"},
        {"lab.local:0", "lab.local:0", "[lab.local:0]:47021"},
        {"fe80::1", "fe80::1", "[fe80::1]:47021"},
        {"host:99999", "host:99999", "[host:99999]:47021"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto target = typedTarget(c.typed, linked);
        ASSERT_TRUE(target);
        EXPECT_EQ(target->name, c.name);
        EXPECT_EQ(target->id(), c.id);
    }
    EXPECT_FALSE(typedTarget(" \t", linked));
    const auto v6 = typedTarget("[::1]:47021", linked);
    // The stored host has no brackets; id() adds them back.
    EXPECT_EQ(std::get<qm::files::Endpoint::HostPort>(v6->endpoint.value).host, "::1");
}

TEST(ViewerPages, ReachAndNearby) {
    const std::vector<std::uint8_t> key{0xab, 0x01};
    // Peers carry keys as lower-case hex, so bytes ab 01 match "ab01". The entry without a key
    // must match nobody.
    const std::vector<DaemonPeer> peers{{std::nullopt, "direct"}, {"ab01", "relay"}, {"ffff", "direct"}};
    // The switched-off network wins even though this key is listed with a relay.
    EXPECT_EQ(reachOf(key, false, peers), (Reach{"Private network is off", false}));
    EXPECT_EQ(reachOf(key, true, std::nullopt), (Reach{"Not reachable right now", false}));
    EXPECT_EQ(reachOf(key, true, peers), (Reach{"Reachable through a relay", true}));
    EXPECT_EQ(reachOf({0xff, 0xff}, true, peers), (Reach{"Reachable", true}));
    // Being listed is not enough: a route of "none" counts as unreachable.
    EXPECT_EQ(reachOf({0xab, 0x01}, true, std::vector<DaemonPeer>{{"ab01", "none"}}),
              (Reach{"Not reachable right now", false}));
    EXPECT_EQ(reachOf({1}, true, peers), (Reach{"Not reachable right now", false}));

    auto host = [](std::string name, std::optional<std::string> nick) {
        return qm::channel::DiscoveredHost{std::move(name), std::move(nick), {}};
    };
    const std::vector<qm::channel::DiscoveredHost> nearby{host("Me", std::nullopt), host("Lab PC", std::nullopt),
                                                          host("studio-1", "Studio")};
    auto names = [](const std::vector<qm::channel::DiscoveredHost>& hosts) {
        std::vector<std::string> out;
        for (const auto& h : hosts) out.push_back(h.name);
        return out;
    };
    EXPECT_EQ(names(nearbyComputers(nearby, std::nullopt, {})), (std::vector<std::string>{"Me", "Lab PC", "studio-1"}));
    // "Me" drops out as this computer's own name, and "studio-1" because its nickname "Studio" is
    // already linked, leaving "Lab PC".
    EXPECT_EQ(names(nearbyComputers(nearby, "Me", {"Studio"})), (std::vector<std::string>{"Lab PC"}));
}
