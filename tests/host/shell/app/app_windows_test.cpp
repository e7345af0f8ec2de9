// The windows' shared redraw: a redraw that comes while a button is held down waits for its
// release, so the click still counts (offscreen Qt, clicks through the window system).
#include "host/shell/app/app_windows.h"

#include <QApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

namespace qm::host::app {
namespace {

QApplication& application() {
    static int argc = 3;
    static char program[] = "app_windows_test", option[] = "-platform", offscreen[] = "offscreen";
    static char* argv[] = {program, option, offscreen, nullptr};
    // Never destroyed: the test library's pointing device is a static that goes at exit and
    // still needs the application then.
    static auto* app = new QApplication(argc, argv);
    return *app;
}

// A window whose content is one button, redrawn in full as the program's windows are.
struct RedrawnWindow {
    QWidget window;
    QScrollArea* scroll = new QScrollArea;
    QWidget* content = nullptr;
    int clicks = 0, redraws = 0;
    std::function<void()> redraw;

    RedrawnWindow() {
        auto* outer = new QVBoxLayout(&window);
        scroll->setWidgetResizable(true);
        outer->addWidget(scroll);
        redraw = [this] {
            if (redrawAfterRelease(&window, redraw)) return;
            ++redraws;
            auto* column = replaceContent(scroll, content, 0, 0, 0, 0, 0);
            auto* allow = new QPushButton("Allow");
            QObject::connect(allow, &QPushButton::clicked, &window, [this] { ++clicks; });
            column->addWidget(allow);
            scroll->setWidget(content);
        };
        redraw();
        window.resize(240, 120);
        window.show();
    }
    QPushButton* button() const { return content->findChild<QPushButton*>(); }
};

TEST(AppWindows, ARedrawWhileAButtonIsHeldWaitsForTheReleaseAndTheClickCounts) {
    application();
    RedrawnWindow w;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));

    // A message arrives between the press and the release: the redraw waits, the click counts,
    // and the redraw follows once the button is up; a second one meanwhile joins it.
    QPushButton* pressed = w.button();
    QTest::mousePress(pressed, Qt::LeftButton);
    w.redraw();
    w.redraw();
    EXPECT_EQ(w.redraws, 1);
    EXPECT_EQ(w.button(), pressed);
    QTest::mouseRelease(pressed, Qt::LeftButton);
    EXPECT_EQ(w.clicks, 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.redraws == 2; }, 2000));
    QTest::qWait(100);
    EXPECT_EQ(w.redraws, 2);

    // With no button held a redraw is immediate, and the new button takes clicks.
    w.redraw();
    EXPECT_EQ(w.redraws, 3);
    QTest::qWait(50);
    QTest::mouseClick(w.button(), Qt::LeftButton);
    EXPECT_EQ(w.clicks, 2);
}

}  // namespace
}  // namespace qm::host::app
