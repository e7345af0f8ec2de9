// The size, HiDPI and mode arithmetic of virtual displays.
#include <gtest/gtest.h>

#include "host/sharing/video/virtual_display.h"

namespace qm::host::video {
namespace {

TEST(VirtualDisplayPlan, SizesModesAndSerials) {
    struct Row {
        int w, h;
        int width, height;
        bool hiDpi;
        int modeW, modeH;
    };
    // Each row gives the size asked for, then the plan. 390 x 844 is widened to 640, and 5000 x
    // 300 is held to 4096 x 480. A HiDPI row has a mode of half its pixels, 1600 x 1000 giving 800
    // x 500.
    for (auto r : {Row{390, 844, 640, 844, false, 640, 844}, Row{1179, 2556, 1178, 2556, false, 1178, 2556},
                   Row{2048, 1537, 2048, 1536, true, 1024, 768}, Row{5000, 300, 4096, 480, true, 2048, 240},
                   Row{1600, 1000, 1600, 1000, true, 800, 500}, Row{1599, 1000, 1598, 1000, false, 1598, 1000},
                   Row{4097, 4097, 4096, 4096, true, 2048, 2048}, Row{640, 479, 640, 480, false, 640, 480}}) {
        auto p = planVirtualDisplay(r.w, r.h);
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        EXPECT_EQ(p.width, r.width);
        EXPECT_EQ(p.height, r.height);
        EXPECT_EQ(p.hiDpi, r.hiDpi);
        EXPECT_EQ(p.modeWidth, r.modeW);
        EXPECT_EQ(p.modeHeight, r.modeH);
        EXPECT_EQ(p.refreshRate, 60);
        // Width sits in the high half: 640 x 844 gives 640 * 65536 + 844 = 41943884.
        EXPECT_EQ(p.serialNumber >> 16, std::uint32_t(r.width));
        EXPECT_EQ(p.serialNumber & 0xffff, std::uint32_t(r.height));
    }
    auto p = planVirtualDisplay(1600, 1000);
    // 203.2 mm is 8 inches, so 1600 pixels make 200 per inch.
    EXPECT_DOUBLE_EQ(p.widthMillimetres, 203.2);
    EXPECT_DOUBLE_EQ(p.heightMillimetres, 127.0);
}

}  // namespace
}  // namespace qm::host::video
