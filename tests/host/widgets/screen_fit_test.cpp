// Windows kept within the screen's available area: where a frame goes, where a panel pops up
// beside a tray icon, and a window of the program that grows past the screen's edge on Qt's
// offscreen platform.
#include "host/widgets/screen_fit.h"
#include "tests/host/widgets/widgets_app.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace qm::host::widgets {
namespace {

using testing::application;

TEST(ScreenFit, AFrameMovesTheLeastItMustAndShrinksOnlyPastTheArea) {
    const QRect area(0, 24, 1280, 776);  // a 1280 x 800 screen under a 24-pixel panel
    struct Case {
        const char* what;
        QRect frame, fitted;
    };
    const Case cases[] = {
        {"fits", {379, 243, 402, 534}, {379, 243, 402, 534}},
        {"19 below the bottom", {379, 285, 402, 534}, {379, 266, 402, 534}},
        {"under the panel", {100, 0, 400, 300}, {100, 24, 400, 300}},
        {"past the right edge", {1100, 100, 400, 300}, {880, 100, 400, 300}},
        {"past the left edge", {-50, 100, 400, 300}, {0, 100, 400, 300}},
        {"taller than the area", {100, 100, 400, 900}, {100, 24, 400, 776}},
        {"larger both ways", {-10, -10, 1400, 900}, {0, 24, 1280, 776}},
    };
    for (const auto& c : cases) EXPECT_EQ(fittedFrame(c.frame, area), c.fitted) << c.what;
    EXPECT_EQ(fittedFrame({5, 5, 10, 10}, QRect()), QRect(5, 5, 10, 10)) << "no area: left alone";
}

TEST(ScreenFit, APanelPopsUpBesideItsAnchorAndNeverOverIt) {
    const QRect screen(0, 0, 1024, 768);
    struct Case {
        const char* what;
        QRect anchor, area;
        int height;
        QRect frame;
    };
    const Case cases[] = {
        // A tray at the top right: under the icon, kept from the right edge.
        {"top tray, short panel", {1000, 1, 22, 22}, screen, 450, {724, 27, 300, 450}},
        // Taller than the room under the icon: as high as the room, not moved over the tray.
        {"top tray, tall panel", {1000, 1, 22, 22}, screen, 900, {724, 27, 300, 741}},
        // A panel with a strut: the area starts under it.
        {"top tray with a strut", {1000, 1, 22, 22}, {0, 32, 1024, 736}, 900, {724, 32, 300, 736}},
        // A tray at the bottom: over the icon.
        {"bottom tray", {500, 744, 22, 22}, screen, 450, {360, 290, 300, 450}},
        {"bottom tray, tall panel", {500, 744, 22, 22}, screen, 900, {360, 0, 300, 740}},
        // The pointer's place where the tray gives no icon rectangle.
        {"pointer", {10, 300, 1, 1}, screen, 200, {0, 305, 300, 200}},
    };
    for (const auto& c : cases) {
        const QRect frame = popUpFrame(c.anchor, 300, c.height, c.area);
        EXPECT_EQ(frame, c.frame) << c.what;
        EXPECT_FALSE(frame.intersects(c.anchor)) << c.what;
        EXPECT_TRUE(c.area.contains(frame)) << c.what;
    }
}

TEST(ScreenFit, AWindowThatGrowsPastTheScreenComesBackOnIt) {
    auto& app = application();
    keepWindowsOnScreen(app);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->setSizeConstraint(QLayout::SetFixedSize);
    auto* page = new QWidget;
    page->setFixedSize(300, 150);
    column->addWidget(page);
    window.move(area.left() + 50, area.top() + area.height() - 200);
    window.show();
    QTest::qWait(20);
    const QPoint before = window.frameGeometry().topLeft();
    EXPECT_EQ(before.y(), area.top() + area.height() - 200) << "a window that fits stays where it was put";
    // The next page is taller: the window grows, and moves up to keep its bottom on the screen.
    page->setFixedSize(300, 400);
    QTest::qWait(50);
    const QRect frame = window.frameGeometry();
    EXPECT_GE(frame.height(), 400);
    EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    EXPECT_EQ(frame.x(), before.x()) << "moved only as far as it must";
}

}  // namespace
}  // namespace qm::host::widgets
