// Wire bytes of the client's messages, and the translation of input events into them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/input/keyboard_layout.h"
#include "kit/rfb/rfb_input.h"
#include "kit/rfb/rfb_messages.h"
#include "tests/kit/rfb/rfb_test_support.h"

namespace qm::rfb {
namespace {

using input::HostEvent;
using test::hex;
using M = RFBClientMessage;

TEST(RFBMessages, EncodeToTheirWireBytes) {
    struct Case {
        RFBClientMessage message;
        const char* bytes;
    };
    const Case cases[] = {
        {M::setEncodings({RFBEncoding::zrle, RFBEncoding::copyRect, RFBEncoding::raw, RFBEncoding::desktopSize}),
         "02 00 00 04 00 00 00 10 00 00 00 01 00 00 00 00 FF FF FF 21"},
        {M::setPixelFormat(RFBPixelFormat::bgra()), "00 00 00 00 20 18 00 01 00 FF 00 FF 00 FF 10 08 00 00 00 00"},
        {M::updateRequest(true, 0, 0, 1920, 1080), "03 01 00 00 00 00 07 80 04 38"},
        {M::updateRequest(false, 1, 2, 3, 4), "03 00 00 01 00 02 00 03 00 04"},
        {M::key(true, 0xFF0D), "04 01 00 00 00 00 FF 0D"},
        {M::key(false, 0x100263A), "04 00 00 00 01 00 26 3A"},
        {M::pointer(1, 10, 20), "05 01 00 0A 00 14"},
        {M::cutText("abc"), "06 00 00 00 00 00 00 03 61 62 63"},
        // Latin-1 characters become their byte, others a question mark; the text is still sent.
        {M::cutText("\xC3\xA9\xE2\x98\xBA"), "06 00 00 00 00 00 00 02 E9 3F"},
        {M::cutText(""), "06 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message.encoded(), hex(c.bytes)) << c.bytes;
}

TEST(RFBMessages, PixelFormatReadsItsOwnLayoutAndNeedsThirteenBytes) {
    auto wire = RFBPixelFormat::bgra().encoded();
    ASSERT_EQ(wire.size(), 16u);
    EXPECT_EQ(RFBPixelFormat::fromBytes(wire), RFBPixelFormat::bgra());
    wire[2] = 7;  // any non-zero flag byte counts as true
    EXPECT_TRUE(RFBPixelFormat::fromBytes(wire)->bigEndian);
    EXPECT_FALSE(RFBPixelFormat::fromBytes(ByteView(wire.data(), 12)));
    EXPECT_EQ(encodingFromRaw(-223), RFBEncoding::desktopSize);
    EXPECT_EQ(encodingFromRaw(1110), RFBEncoding::appleDeviceInfo);
    EXPECT_FALSE(encodingFromRaw(5));
}

TEST(KeyboardLayout, AnsiRowsAndTheirCharacterKeys) {
    const auto& rows = input::KeyboardLayout::ansiRows();
    ASSERT_EQ(rows.size(), 5u);
    const std::size_t lengths[] = {14, 14, 13, 12, 11};
    for (std::size_t r = 0; r < 5; ++r) EXPECT_EQ(rows[r].size(), lengths[r]) << "row " << r;
    const auto& keys = input::ansiKeysByCharacter();
    EXPECT_EQ(keys.size(), 47u);  // 13 + 13 + 11 + 10 character keys
    EXPECT_EQ(keys.at(0).label, "a");
    EXPECT_EQ(keys.at(39).shiftedLabel, "\"");
    EXPECT_EQ(keys.count(49), 0u);  // the space bar is special
    EXPECT_EQ(rows[1][1].id(), "q12");
}

TEST(RFBInput, KeysymsOfKeys) {
    struct Case {
        std::uint16_t code;
        bool shifted;
        std::optional<std::uint32_t> keysym;
    };
    const Case cases[] = {
        {0, false, 'a'},       {0, true, 'A'},        {18, false, '1'},      {18, true, '!'},
        {50, true, '~'},       {39, true, '"'},       {36, false, 0xFF0D},   {36, true, 0xFF0D},
        {49, false, 0x20},     {122, false, 0xFFBE},  {111, false, 0xFFC9},  {54, false, 0xFFE8},
        {63, false, std::nullopt}, {200, false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(RFBInputTranslator::keysym(c.code, c.shifted), c.keysym) << c.code;
}

TEST(RFBInput, ShiftedKeysSynthesizeTheirModifiersUnlessHeld) {
    RFBInputTranslator t;
    const auto shift = wire::KeyModifiers(wire::KeyModifiers::shift);
    EXPECT_EQ(t.translate(HostEvent::key(0, true, shift)), (std::vector{M::key(true, 0xFFE1), M::key(true, 'A')}));
    EXPECT_EQ(t.translate(HostEvent::key(0, false, shift)), (std::vector{M::key(false, 'A'), M::key(false, 0xFFE1)}));

    // Shift_R held as a key of its own counts as the shift; command and control are synthesized
    // in the order control, option, shift, command and released in reverse.
    EXPECT_EQ(t.translate(HostEvent::key(60, true)), std::vector{M::key(true, 0xFFE2)});
    const auto flags = wire::KeyModifiers::of({wire::KeyModifiers::shift, wire::KeyModifiers::command,
                                               wire::KeyModifiers::control});
    EXPECT_EQ(t.translate(HostEvent::key(18, true, flags)),
              (std::vector{M::key(true, 0xFFE3), M::key(true, 0xFFE7), M::key(true, '!')}));
    EXPECT_EQ(t.translate(HostEvent::key(18, false, flags)),
              (std::vector{M::key(false, '!'), M::key(false, 0xFFE7), M::key(false, 0xFFE3)}));
    EXPECT_EQ(t.translate(HostEvent::key(60, false)), std::vector{M::key(false, 0xFFE2)});
    EXPECT_TRUE(t.heldModifiers.empty());
    EXPECT_TRUE(t.synthesized.empty());
}

TEST(RFBInput, TextSystemKeysAndActions) {
    RFBInputTranslator t;
    EXPECT_EQ(t.translate(HostEvent::text("\xC3\xA9\t\n\xF0\x9F\x98\x80")),
              (std::vector{M::key(true, 0xE9), M::key(false, 0xE9), M::key(true, 0xFF09), M::key(false, 0xFF09),
                           M::key(true, 0xFF0D), M::key(false, 0xFF0D), M::key(true, 0x0101F600),
                           M::key(false, 0x0101F600)}));
    EXPECT_TRUE(t.translate(HostEvent::text("")).empty());
    EXPECT_EQ(t.translate(HostEvent::systemKey(7, true)), std::vector{M::key(true, 0x1008FF12)});
    EXPECT_TRUE(t.translate(HostEvent::systemKey(5, true)).empty());
    EXPECT_EQ(t.translate(HostEvent::openApplication("com.apple.exposelauncher")),
              (std::vector{M::key(true, 0xFFE3), M::key(true, 0xFF52), M::key(false, 0xFF52), M::key(false, 0xFFE3)}));
    EXPECT_TRUE(t.translate(HostEvent::openApplication("org.example")).empty());
    EXPECT_TRUE(t.translate(HostEvent::sleepDisplay()).empty());
}

TEST(RFBInput, PointerPositionsAreClampedAndButtonsKeptInTheMask) {
    RFBInputTranslator t;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x, y;
        std::uint16_t sentX, sentY;
    };
    const Case cases[] = {{123.9, 45.2, 123, 45}, {-5, 70000, 0, 65535}, {nan, inf, 0, 65535}, {-inf, 1e300, 0, 65535}};
    for (const auto& c : cases)
        EXPECT_EQ(t.translate(HostEvent::mouseMove({c.x, c.y})), std::vector{M::pointer(0, c.sentX, c.sentY)});

    EXPECT_EQ(t.translate(HostEvent::mouseButton(wire::MouseButton::left, true, {5, 6})), std::vector{M::pointer(1, 5, 6)});
    EXPECT_EQ(t.translate(HostEvent::mouseButton(wire::MouseButton::right, true, {5, 6})), std::vector{M::pointer(5, 5, 6)});
    EXPECT_EQ(t.translate(HostEvent::mouseMove({7, 8}, wire::MouseButton::left)), std::vector{M::pointer(5, 7, 8)});
    EXPECT_EQ(t.translate(HostEvent::mouseButton(wire::MouseButton::left, false, {7, 8})), std::vector{M::pointer(4, 7, 8)});
    EXPECT_EQ(t.translate(HostEvent::mouseButton(wire::MouseButton::middle, true, {7, 8})), std::vector{M::pointer(6, 7, 8)});
}

TEST(RFBInput, ScrollsBecomeWheelClicksAndKeepTheirRemainder) {
    RFBInputTranslator t;
    t.translate(HostEvent::mouseMove({3, 4}));
    const std::vector clickDown{M::pointer(8, 3, 4), M::pointer(0, 3, 4)};
    auto twice = clickDown;
    twice.insert(twice.end(), clickDown.begin(), clickDown.end());
    EXPECT_EQ(t.translate(HostEvent::scroll(0, 30)), twice);
    EXPECT_DOUBLE_EQ(t.scrollRemainder.y, 6);
    EXPECT_EQ(t.translate(HostEvent::scrollPhased(0, 6, input::ScrollPhase::changed)), clickDown);
    EXPECT_EQ(t.translate(HostEvent::scroll(-12, -12)),
              (std::vector{M::pointer(16, 3, 4), M::pointer(0, 3, 4), M::pointer(64, 3, 4), M::pointer(0, 3, 4)}));

    // A long scroll sends at most 20 clicks per event and keeps the rest.
    auto burst = t.translate(HostEvent::scroll(0, 1000));
    EXPECT_EQ(burst.size(), 40u);
    EXPECT_DOUBLE_EQ(t.scrollRemainder.y, 1000 - 20 * 12);
    EXPECT_EQ(t.translate(HostEvent::scroll(0, 0)).size(), 40u);
}

}  // namespace
}  // namespace qm::rfb
