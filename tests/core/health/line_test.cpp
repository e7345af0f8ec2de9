// The user texts of a device's connection and the relay answer summary.
#include <gtest/gtest.h>

#include <vector>

#include "core/health/line.h"
#include "core/health/relay_answer.h"

namespace quillmere_net::health {
namespace {

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(HealthText, ShownNames) {
    struct Case {
        std::string name;
        std::string shown;
    };
    // A name with nothing visible in it falls back to "A device", the same as an empty one. Up to
    // 40 characters pass unchanged, and a longer name keeps at most 40 plus the ellipsis. With 38
    // letters, three blanks and "tail", the cut at 40 leaves two blanks at the end, which are
    // dropped, so 38 letters come before the ellipsis.
    const std::vector<Case> cases = {
        {"", "A device"},
        {" \t\x01\x7f\u200b \u3000", "A device"},
        {"Anna's phone", "Anna's phone"},
        {"  Ann\u200ba\u202e \n", "Anna"},
        {"Caf\u00e9\u00ad \U000E0041", "Caf\u00e9"},
        {std::string(40, 'x'), std::string(40, 'x')},
        {std::string(41, 'x'), std::string(40, 'x') + "\u2026"},
        // The cut falls after blanks: they go before the ellipsis.
        {std::string(38, 'x') + "   tail", std::string(38, 'x') + "\u2026"},
        // Forty characters, not forty bytes.
        {std::string(20, 'x') + repeat("\u00e9", 21), std::string(20, 'x') + repeat("\u00e9", 20) + "\u2026"},
        {"bad \xff byte", "bad \ufffd byte"},
        // Overlong forms, surrogates and values past U+10FFFF are not characters: every byte
        // becomes U+FFFD, so no hidden letter or invalid UTF-8 reaches the screen.
        {"x\xc1\x81y", "x\ufffd\ufffdy"},
        {"x\xe0\x80\xafy", "x\ufffd\ufffd\ufffdy"},
        {"x\xed\xa0\x80y", "x\ufffd\ufffd\ufffdy"},
        {"x\xf4\x90\x80\x80y", "x\ufffd\ufffd\ufffd\ufffdy"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown_name(c.name), c.shown) << c.name;
}

TEST(HealthText, ConnectionAndHintTexts) {
    const std::string relay_key(64, 'a');
    const std::string upper_key(64, 'B');
    // The first name is stored with blanks and a zero-width space, so the expected "Through Desk"
    // holds only if a configured name is cleaned like the entry's own.
    const std::vector<KnownDevice> devices = {{relay_key, "  Desk\u200b "}, {upper_key, "Laptop"}};
    auto h = [](std::string route, std::string through, std::optional<std::string> hint) {
        return Health{std::move(route), std::move(through), std::move(hint)};
    };
    // The hint word "no-answer" has two sentences, chosen by the route. With no route the device
    // may be off or asleep; when it is reached through a relay or another device that guess makes
    // no sense, so just the firewall is named.
    const char* no_answer_direct =
        "Its addresses don't answer: it may be off or asleep, or a firewall on its network blocks Quillmere.";
    const char* no_answer_relayed = "Its addresses don't answer directly: a firewall on its network may block Quillmere.";
    struct Case {
        Health health;
        std::string route_text;
        std::optional<std::string> hint_text;
    };
    // Route and hint words are matched exactly: "Trying" with a capital gives no hint, and the
    // unknown route "sideways" reads as "Not connected". "router-here" and "router-there" differ
    // in whose router is to be changed, while "ports" gives the same cause without that advice.
    const std::vector<Case> cases = {
        {h("direct", "", std::nullopt), "Direct", std::nullopt},
        {h("none", "", "trying"), "Not connected", "Looking for a way to reach it."},
        {h("none", "", "no-answer"), "Not connected", no_answer_direct},
        {h("service", "", "no-answer"), "Through Quillmere's relay", no_answer_relayed},
        {h("device", relay_key, "no-answer"), "Through Desk", no_answer_relayed},
        {h("device", std::string(64, 'c'), std::nullopt), "Through another of your devices", std::nullopt},
        // An upper-case configured key never equals the lower-case "through".
        {h("device", std::string(64, 'b'), std::nullopt), "Through another of your devices", std::nullopt},
        {h("service", "", "router-here"), "Through Quillmere's relay",
         "A router changes the port for every connection, so they can't connect directly. Turning on UPnP or "
         "NAT-PMP on this network's router would let them."},
        {h("none", "", "router-there"), "Not connected",
         "A router changes the port for every connection, so they can't connect directly. Turning on UPnP or "
         "NAT-PMP on its network's router would let them."},
        {h("none", "", "ports"), "Not connected",
         "A router changes the port for every connection, so they can't connect directly."},
        {h("none", "", "away-off"), "Not connected",
         "\"Reach this computer away from home\" is off, so your devices can't find this computer from other networks."},
        {h("none", "", "not-there"), "Not connected",
         "It doesn't answer directly or through Quillmere's relay: it may be off or asleep, or not use the relay."},
        {h("none", "", "no-address"), "Not connected", "No address is known for it: it may be off or asleep."},
        {h("none", "", "allow-relay"), "Not connected",
         "If it's on, allowing Quillmere's relay would let your devices find each other when they can't connect "
         "directly."},
        {h("none", "", "Trying"), "Not connected", std::nullopt},
        {h("sideways", "", std::nullopt), "Not connected", std::nullopt},
    };
    for (const auto& c : cases) {
        // The entry's path word stays "direct" in every round, so rows such as "none" pass only if
        // the health overrides it.
        auto l = line(EntryFacts{"  Phone ", "direct", &c.health}, devices);
        EXPECT_EQ(l.name, "Phone");
        // The failure message names the row by route and hint, with "-" standing for a missing
        // hint.
        EXPECT_EQ(l.route_text, c.route_text) << c.health.route << " " << c.health.hint.value_or("-");
        EXPECT_EQ(l.hint_text, c.hint_text) << c.health.route << " " << c.health.hint.value_or("-");
    }

    // Without a health the path word decides, and there is no hint.
    for (auto [path, text] : std::vector<std::pair<const char*, const char*>>{
             {"relay", "Through a relay"}, {"direct", "Direct"}, {"none", "Not connected"}, {"", "Not connected"}}) {
        // With no health there is no "through" to look up, so "relay" gives the general "Through a
        // relay" and names no device, even though devices are passed in. An empty path counts as
        // not connected.
        auto l = line(EntryFacts{"", path, nullptr}, devices);
        EXPECT_EQ(l.name, "A device");
        EXPECT_EQ(l.route_text, text) << path;
        EXPECT_FALSE(l.hint_text) << path;
    }
}

TEST(HealthText, RelayAnswerSummary) {
    struct Case {
        std::optional<bool> learned;
        bool used, off_here;
        RelayAnswer want;
    };
    // The first result is false just when nothing is known: learned is empty and both flags are
    // false. The second follows learned if it has a value and used otherwise, so {false, true,
    // false} gives false there although used is true. The third repeats used.
    const std::vector<Case> cases = {
        {std::nullopt, false, false, {false, false, false}},
        {std::nullopt, false, true, {true, false, false}},
        {std::nullopt, true, false, {true, true, true}},
        {false, true, false, {true, false, true}},
        {true, false, false, {true, true, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RelayAnswer::of(c.learned, c.used, c.off_here), c.want)
            << c.learned.has_value() << c.used << c.off_here;
}

}  // namespace
}  // namespace quillmere_net::health
