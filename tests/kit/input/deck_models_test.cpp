#include "kit/input/deck_theme.h"
#include "kit/input/focus_policy.h"

#include <gtest/gtest.h>

#include "tests/kit/input/json_bytes.h"

#include <string>

namespace qm::input {
namespace {

TEST(SessionFocusPolicy, Roles) {
    const auto a = coding::Uuid::random(), b = coding::Uuid::random(), c = coding::Uuid::random();
    const SessionFocusPolicy::Roles focused{true, true, true, false, 4.0, 120.0};
    const SessionFocusPolicy::Roles onScreen{false, false, false, false, 4.0, 120.0};
    const SessionFocusPolicy::Roles offScreen{false, false, false, true, 15.0, std::nullopt};
    const std::vector<SessionFocusPolicy::Session> sessions{{a, false}, {b, true}, {b, false}, {c, false}};
    // The focused session gets full roles even when hidden or missing from the list.
    EXPECT_EQ(SessionFocusPolicy::roles(a, a, sessions), focused);
    EXPECT_EQ(SessionFocusPolicy::roles(a, a, {}), focused);
    // A session listed twice takes the roles of its first entry.
    EXPECT_EQ(SessionFocusPolicy::roles(b, a, sessions), onScreen);
    EXPECT_EQ(SessionFocusPolicy::roles(c, a, sessions), offScreen);
    EXPECT_EQ(SessionFocusPolicy::roles(coding::Uuid::random(), std::nullopt, sessions), offScreen);
    EXPECT_EQ(SessionFocusPolicy::roles(b, std::nullopt, sessions), onScreen);
}

TEST(SessionFocusPolicy, LimitsAndNextFocus) {
    EXPECT_TRUE(SessionFocusPolicy::canOpenAnother(3, false));
    EXPECT_FALSE(SessionFocusPolicy::canOpenAnother(4, false));
    EXPECT_TRUE(SessionFocusPolicy::canOpenAnother(5, true));
    EXPECT_FALSE(SessionFocusPolicy::canOpenAnother(6, true));

    const auto A = coding::Uuid::random(), B = coding::Uuid::random(), C = coding::Uuid::random(),
               D = coding::Uuid::random();
    EXPECT_EQ(SessionFocusPolicy::next(B, {A, B, C, B}, {A, C}), C);
    EXPECT_EQ(SessionFocusPolicy::next(B, {A}, {B, D}), D);
    EXPECT_EQ(SessionFocusPolicy::next(B, {A, C}, {B}), std::nullopt);
    EXPECT_EQ(SessionFocusPolicy::next(B, {}, {}), std::nullopt);
}

TEST(DeckTheme, BuiltInsAndLookup) {
    ASSERT_EQ(Theme::all().size(), 5u);
    const char* ids[] = {"midnight", "starfield", "deep-space", "retro-terminal", "beige-89"};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(Theme::all()[i].id, ids[i]);
    EXPECT_EQ(&Theme::named("deep-space"), &Theme::deepSpace());
    for (const char* other : {"Deep Space", "", "DEEP-SPACE", "midnight "}) EXPECT_EQ(Theme::named(other), Theme::midnight());
    EXPECT_EQ(Theme::retroTerminal().keyLabel, Theme::retroTerminal().accent);
    EXPECT_EQ(Theme::deepSpace().bezel.hex, 0x000000u);
    EXPECT_EQ(Theme::beige89().name, "Beige '89");
    EXPECT_EQ(Theme::beige89().keyCornerRadius, 3.0);
    EXPECT_EQ(Theme::moodNamed("space"), Theme::Mood::space);
    EXPECT_FALSE(Theme::moodNamed("Space"));

    const ThemeColor colour(0x5B8CFF);
    EXPECT_DOUBLE_EQ(colour.red(), 91 / 255.0);
    EXPECT_DOUBLE_EQ(colour.green(), 140 / 255.0);
    EXPECT_DOUBLE_EQ(colour.blue(), 1.0);
    EXPECT_EQ(text(coding::encode(colour).value()), R"({"hex":5999871})");
}

TEST(DeckTheme, Json) {
    for (const auto& theme : Theme::all()) {
        const auto written = coding::encode(theme);
        ASSERT_TRUE(written);
        EXPECT_EQ(coding::decode<Theme>(*written).value(), theme);
    }
    // The coder writes members in name order.
    EXPECT_EQ(text(coding::encode(Theme::starfield()).value()),
              R"({"accent":{"hex":10320895},"bezel":{"hex":329231},"deck":{"hex":1053227},"id":"starfield",)"
              R"("key":{"hex":1908808},"keyCornerRadius":8.0,"keyLabel":{"hex":13620991},"mood":"space",)"
              R"("name":"Starfield","trackpad":{"hex":1514042}})");

    std::string good = text(coding::encode(Theme::midnight()).value());
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        std::string json;
        coding::ErrorKind kind;
        std::string path;
    };
    const Case cases[] = {
        {replaced(R"("mood":"practical")", R"("mood":"cosy")"), coding::ErrorKind::dataCorrupted, "mood"},
        {replaced(R"("name":"Midnight",)", ""), coding::ErrorKind::keyNotFound, "name"},
        {replaced(R"("deck":{"hex":1711396})", R"("deck":{})"), coding::ErrorKind::keyNotFound, "deck.hex"},
        {replaced(R"("deck":{"hex":1711396})", R"("deck":{"hex":"1711396"})"), coding::ErrorKind::typeMismatch, "deck.hex"},
        {replaced(R"("keyCornerRadius":6.0)", R"("keyCornerRadius":true)"), coding::ErrorKind::typeMismatch, "keyCornerRadius"},
        {replaced(R"("bezel":{"hex":724242})", R"("bezel":{"hex":4294967296})"), coding::ErrorKind::dataCorrupted, "bezel.hex"},
    };
    for (const auto& c : cases) {
        const auto read = coding::decode<Theme>(json(c.json));
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error().kind, c.kind) << c.json << "\n" << read.error().text();
        EXPECT_EQ(read.error().pathText(), c.path) << c.json;
    }
}

}  // namespace
}  // namespace qm::input
