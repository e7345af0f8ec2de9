// What a wlroots compositor says of its screen copies: which offered buffer is taken, when a copy
// was presented, and the rows read out of a buffer (red and blue swapped, upside down).
#include "platform/capture/screencopy_picture.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::platform_capture {
namespace {

TEST(ScreencopyPicture, TheFirstReadableWholeBufferOfferedIsTaken) {
    using namespace shm_format;
    constexpr std::uint32_t nv12 = 0x3231564e;
    struct Case {
        const char* what;
        std::vector<ScreencopyBuffer> offered;
        std::optional<std::uint32_t> chosenFormat;
    };
    const Case cases[] = {
        {"sway's own", {{xrgb8888, 1280, 800, 5120}}, xrgb8888},
        {"an unread format first", {{nv12, 1280, 800, 1280}, {xbgr8888, 1280, 800, 5120}}, xbgr8888},
        {"the preferred of two", {{argb8888, 1280, 800, 5120}, {xrgb8888, 1280, 800, 5120}}, argb8888},
        {"rows padded", {{xrgb8888, 1278, 800, 5120}}, xrgb8888},
        // A stride of pixels, not bytes: the rows would be read past the buffer's end.
        {"a stride too narrow for its rows", {{xrgb8888, 1280, 800, 1280}}, std::nullopt},
        {"too narrow, then a whole one", {{xrgb8888, 1280, 800, 5119}, {abgr8888, 1280, 800, 5120}}, abgr8888},
        {"no width", {{xrgb8888, 0, 800, 5120}}, std::nullopt},
        {"no height", {{xrgb8888, 1280, 0, 5120}}, std::nullopt},
        {"wider than any screen", {{xrgb8888, 40000, 10, 160000}}, std::nullopt},
        {"past one pool's size", {{xrgb8888, 16384, 16384, 131072}}, std::nullopt},
        {"the largest screen", {{xrgb8888, 16384, 8192, 65536}}, xrgb8888},
        {"nothing readable", {{nv12, 1280, 800, 1280}}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<ScreencopyBuffer> chosen;
        for (const auto& offer : c.offered) considerBuffer(chosen, offer);
        EXPECT_EQ(chosen ? std::optional(chosen->format) : std::nullopt, c.chosenFormat) << c.what;
    }
}

TEST(ScreencopyPicture, APresentationTimeIsReadOnlyWhereAClockCouldShowIt) {
    const auto told = presentedAt(0, 12345, 500);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->time_since_epoch(), std::chrono::seconds(12345) + std::chrono::nanoseconds(500));
    EXPECT_FALSE(presentedAt(0, 0, 700));           // none told
    EXPECT_FALSE(presentedAt(0xffffffff, 1, 0));    // past what 64-bit nanoseconds count
    EXPECT_FALSE(presentedAt(0, 1, 1'000'000'000));  // no such nanosecond
}

TEST(ScreencopyPicture, RowsAreCopiedBlueFirstAndTheRightWayUp) {
    // 3 x 2 pixels, red first, rows padded to 16 bytes, bottom row first.
    const ScreencopyBuffer shape{shm_format::xbgr8888, 3, 2, 16};
    std::vector<std::uint8_t> buffer(32, 0xee);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            auto* p = &buffer[std::size_t(y) * 16 + std::size_t(x) * 4];
            p[0] = std::uint8_t(10 * x + y);  // red
            p[1] = 0x80;
            p[2] = 0xb0;  // blue
            p[3] = 0xff;
        }
    // Asked for more than the buffer holds, only the buffer's pixels are copied.
    std::vector<std::uint8_t> out(4 * 3 * 4, 0);
    copyScreencopyRows(buffer.data(), shape, true, 4, 3, out.data(), 16);
    // The picture's top row is the buffer's second.
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 4), (std::vector<std::uint8_t>{0xb0, 0x80, 1, 0xff}));
    EXPECT_EQ(out[16 + 8 + 2], 20);  // third pixel of the second row, from the buffer's first
    EXPECT_EQ(out[12], 0);            // nothing past the buffer's width
    EXPECT_EQ(out[32], 0);            // nor past its height
}

}  // namespace
}  // namespace qm::platform_capture
