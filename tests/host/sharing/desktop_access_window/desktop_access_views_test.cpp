// What the desktop-sharing windows decide without widgets: card kinds and texts, the first
// displays chosen, requests against connected rows, the countdown, the offer window's step and
// where an offer goes.
#include "host/sharing/desktop_access_window/desktop_access_views.h"

#include "host/wording/linux_words.h"

#include <gtest/gtest.h>

namespace desktop_access_views_test {

using namespace qm::host::desktop_window;
using namespace std::chrono_literals;

// Checks the windows' decisions as plain functions from facts to results, with no window, network
// or running clock: the time and the lookup of linked computers are passed in as arguments. Most
// cases sit in tables with one row per combination, and several rows are there to fix which fact
// wins when more than one applies.
struct SessionFacts {
    bool offered, pending, viewing;
    CardKind kind;
    bool request;
};

TEST(DesktopAccessViews, CardKindAndRequestFollowTheSession) {
    // A pending request means control when the peer is already viewing, and access when it is not.
    // With nothing offered or pending the kind stays codeComparison in both rows, but it stops
    // being a request once viewing has begun.
    const SessionFacts table[] = {
        {true, false, false, CardKind::offer, true},
        {true, false, true, CardKind::offer, true},  // an offer is always a card, even while viewing
        {false, true, true, CardKind::controlRequest, true},
        {false, true, false, CardKind::accessRequest, true},
        {false, false, false, CardKind::codeComparison, true},
        {false, false, true, CardKind::codeComparison, false},
    };
    for (const auto& row : table) {
        EXPECT_EQ(cardKind(row.offered, row.pending, row.viewing), row.kind);
        EXPECT_EQ(isRequest(row.offered, row.pending, row.viewing), row.request);
    }
}

TEST(DesktopAccessViews, CardTexts) {
    const auto offer = cardTexts(CardKind::offer, "Studio", "Studio Display");
    // The peer's names stand in the sentences as given.
    const auto studio = "\u201C" + qm::host::wording::givenName("Studio") + "\u201D";
    EXPECT_EQ(offer.title, studio + " wants to show you its screen");
    EXPECT_EQ(offer.detail, "It\u2019s offering \u201C" + qm::host::wording::givenName("Studio Display") +
                                "\u201D. Accept only if it shows this same code.");
    const auto access = cardTexts(CardKind::accessRequest, "Studio", "");
    EXPECT_EQ(access.title, studio + " wants to see this Mac");
    const auto control = cardTexts(CardKind::controlRequest, "Studio", "");
    EXPECT_EQ(control.title, studio + " is asking to control this Mac");

    // Folds a button into one string, with a star when it needs displays chosen, so a single
    // comparison covers the labels, their order and that flag.
    const auto labels = [](const CardTexts& t) {
        std::vector<std::string> out;
        for (const auto& b : t.buttons) out.push_back(b.label + (b.needsDisplays ? "*" : ""));
        return out;
    };
    using L = std::vector<std::string>;
    EXPECT_EQ(labels(offer), (L{"Decline", "Show Its Screen"}));
    EXPECT_EQ(labels(access), (L{"Decline", "Allow Control*", "Allow Viewing*"}));
    EXPECT_EQ(labels(control), (L{"Stop Sharing", "Keep Control", "Allow Control*"}));
    EXPECT_EQ(labels(cardTexts(CardKind::codeComparison, "Studio", "")), (L{"Decline"}));

    EXPECT_TRUE(cardShowsCode(CardKind::codeComparison, true));
    EXPECT_TRUE(cardShowsCode(CardKind::offer, true));
    // The second argument does not decide alone: a control request hides the code even when it is
    // true.
    EXPECT_FALSE(cardShowsCode(CardKind::controlRequest, true));
    EXPECT_FALSE(cardShowsCode(CardKind::accessRequest, false));
}

TEST(DesktopAccessViews, DisplaysChosenFirstAndLabels) {
    const std::vector<qm::wire::DisplayInfo> two{{4, "Left", 1920, 1080}, {9, "Right", 2560, 1440}};
    // With an empty first set the first display in the list is taken, here id 4, while a set that
    // names display 9 is kept. With no displays at all the result is empty.
    EXPECT_EQ(initialDisplays({}, two), (std::set<std::uint32_t>{4}));
    EXPECT_EQ(initialDisplays({9}, two), (std::set<std::uint32_t>{9}));
    EXPECT_EQ(initialDisplays({}, {}), (std::set<std::uint32_t>{}));
    EXPECT_EQ(displayLabel({1, "Studio Display", 5120, 2880}), "Studio Display  5120 \u00D7 2880");
}

TEST(DesktopAccessViews, Countdown) {
    // A fixed moment stands in for the clock, so the results do not depend on when the test runs.
    const auto now = std::chrono::system_clock::time_point(1000s);
    EXPECT_EQ(countdown(now + 119s, now), "0:01:59");
    // Part of a second is rounded up, so half a second shows as 1 and not as zero while time is
    // left.
    EXPECT_EQ(countdown(now + 500ms, now), "0:00:01");
    // 3725 seconds are 3600 for the hour, 120 for two minutes and 5 left over.
    EXPECT_EQ(countdown(now + 3725s, now), "1:02:05");
    // At the end time itself nothing is shown, the same as after it or with no end time at all.
    EXPECT_EQ(countdown(now, now), std::nullopt);
    EXPECT_EQ(countdown(now - 1s, now), std::nullopt);
    EXPECT_EQ(countdown(std::nullopt, now), std::nullopt);
}

TEST(DesktopAccessViews, OfferPhase) {
    struct Row {
        bool outgoing, sent, editing;
        std::string status;
        OfferPhase phase;
    };
    // The finding and result rows, and the last form row, have the same three flags, so there the
    // status text alone decides. The expired offer gives the form because editing is set.
    const Row table[] = {
        {true, false, true, "Offer this display to Studio.", OfferPhase::compare},  // an offer outranks the form
        {true, true, false, "Waiting for the recipient to accept.", OfferPhase::waiting},
        {false, false, true, "The offer expired.", OfferPhase::form},
        {false, false, false, "Connecting to the recipient\u2026", OfferPhase::finding},
        {false, false, false, "The recipient could not be reached.", OfferPhase::result},
        {false, false, false, "", OfferPhase::form},
    };
    for (const auto& row : table)
        EXPECT_EQ(offerPhase(row.outgoing, row.sent, row.editing, row.status), row.phase) << row.status;
    EXPECT_TRUE(offerSucceeded("Studio accepted the screen."));
    EXPECT_FALSE(offerSucceeded("The offer expired."));
    EXPECT_FALSE(offerSucceeded(""));
}

TEST(DesktopAccessViews, FindingAndWhereTheOfferGoes) {
    EXPECT_TRUE(canFindComputer(" studio ", 1u, false));
    // Spaces and line breaks do not count as a name, while " studio " above still does.
    EXPECT_FALSE(canFindComputer(" \n", 1u, false));
    EXPECT_FALSE(canFindComputer("studio", std::nullopt, false));
    EXPECT_FALSE(canFindComputer("studio", 1u, true));

    // Knows a single name. For others it returns nothing, and the typed text itself is then
    // expected as the host.
    const auto linked = [](const std::string& name) -> std::optional<std::string> {
        if (name == "Studio") return "10.77.1.2";
        return std::nullopt;
    };
    struct Row {
        std::string typed, host;
        std::uint16_t port;
    };
    // Rows typed without a port expect 47021. Brackets keep the colons of an IPv6 address apart
    // from the one before the port, and they are gone from the resulting host.
    const Row table[] = {
        {"  Studio ", "10.77.1.2", 47021},      // a linked computer by name
        {"Studio:5900", "10.77.1.2", 5900},     // its name with a port
        {"192.168.1.20", "192.168.1.20", 47021},
        {"192.168.1.20:47100", "192.168.1.20", 47100},
        {"[fd00::1]:47021", "fd00::1", 47021},
        {"other.local", "other.local", 47021},
    };
    for (const auto& row : table) {
        const auto endpoint = offerEndpoint(row.typed, linked);
        // Stops the test at the first row without an endpoint, because the lines below dereference
        // it.
        ASSERT_TRUE(endpoint) << row.typed;
        EXPECT_EQ(endpoint->host, row.host) << row.typed;
        EXPECT_EQ(endpoint->port, row.port) << row.typed;
    }
    EXPECT_FALSE(offerEndpoint("   ", linked));
}

}  // namespace desktop_access_views_test
