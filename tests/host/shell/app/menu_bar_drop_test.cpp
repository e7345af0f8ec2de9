// Drops on the tray icon's window: the search for the window on virtual time, what a found
// window takes and how it hands the files over.
#include "host/shell/app/menu_bar_drop.h"

#include "kit/runtime/manual_executor.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>

namespace qm::host::app {
namespace {

using namespace std::chrono_literals;

// QApplication holds on to argc and argv for as long as it lives, so they are static like the
// application itself. The first call builds it on the offscreen platform, which needs no display,
// and later calls return the same one.
QApplication& application() {
    static int argc = 3;
    static char program[] = "menu_bar_drop_test", option[] = "-platform", offscreen[] = "offscreen";
    static char* argv[] = {program, option, offscreen, nullptr};
    static QApplication app(argc, argv);
    return app;
}

// Each test gets a fresh log and a fresh executor whose time moves only through advance(), so
// waits of seconds cost nothing. A drop declared in a test body is destroyed before the executor
// it refers to.
class MenuBarIconDropTest : public ::testing::Test {
protected:
    void SetUp() override { application(); }
    std::vector<std::string> log;
    runtime::ManualExecutor executor;
};

// install() searches once at once and the ten retries follow, so the finder runs 11 times while
// attempts() counts the retries alone and ends at 10.
TEST_F(MenuBarIconDropTest, WithNoTrayWindowItTriesTenMoreTimesASecondApartAndGivesUpWithoutAWord) {
    // The Linux finder, on a display without a legacy tray.
    int searches = 0;
    MenuBarIconDrop drop(executor, [&] {
        ++searches;
        return MenuBarIconDrop::trayIconWindows();
    }, [&](std::string_view line) { log.emplace_back(line); });
    drop.install();
    EXPECT_EQ(searches, 1);
    executor.advance(999ms);
    EXPECT_EQ(searches, 1);
    executor.advance(1ms);
    EXPECT_EQ(searches, 2);
    // Nine retries remain here, nine seconds' worth; the far longer wait shows that the searching
    // stops by itself.
    executor.advance(60s);
    EXPECT_EQ(searches, 11);
    EXPECT_EQ(drop.attempts(), 10);
    EXPECT_FALSE(drop.installed());
    EXPECT_EQ(executor.pendingTimers(), 0u);
    EXPECT_TRUE(log.empty());
}

TEST_F(MenuBarIconDropTest, AWindowFoundLaterTakesFileDropsOnlyAndHandsThemOverAfterTheDrop) {
    QWidget icon;
    int searches = 0;
    // Empty for the first three searches, then the icon: install() searches at 0 s and the retries
    // at 1, 2 and 3 s, so the third retry finds it.
    const auto finder = [&] { return ++searches < 4 ? std::vector<QWidget*>{} : std::vector<QWidget*>{&icon}; };
    MenuBarIconDrop drop(executor, finder, [&](std::string_view line) { log.emplace_back(line); });
    std::vector<std::vector<std::string>> dropped;
    drop.onDrop = [&](std::vector<std::string> paths) { dropped.push_back(std::move(paths)); };
    drop.install();
    executor.advance(3s);
    EXPECT_TRUE(drop.installed());
    EXPECT_EQ(drop.attempts(), 3);
    EXPECT_EQ(log, std::vector<std::string>{"tray icon takes dropped files"});
    EXPECT_TRUE(icon.acceptDrops());
    executor.advance(10s);
    EXPECT_EQ(searches, 4) << "no more searching once installed";

    // A window another one already took is left alone.
    MenuBarIconDrop second(executor, finder, {});
    // The count is already past four, so this search gets the icon straight away; it stays
    // uninstalled because the first drop holds that window.
    second.install();
    EXPECT_FALSE(second.installed());

    QMimeData files, text, web;
    files.setUrls({QUrl::fromLocalFile("/tmp/a b.txt"), QUrl("https://example.invalid/x"), QUrl::fromLocalFile("/tmp/Photos")});
    text.setText("/tmp/a b.txt");
    web.setUrls({QUrl("https://example.invalid/x")});
    // Plain text that looks like a path is refused as well as a web address: only a local file URL
    // counts.
    for (auto* data : {&text, &web}) {
        QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&icon, &enter);
        EXPECT_FALSE(enter.isAccepted());
        QDropEvent put(QPointF(1, 1), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&icon, &put);
        EXPECT_FALSE(put.isAccepted());
    }
    QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&icon, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent put(QPointF(1, 1), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&icon, &put);
    EXPECT_TRUE(put.isAccepted());
    EXPECT_TRUE(dropped.empty()) << "handed over only after the drop returned";
    // The event loop has to run before onDrop is called. The web address among the three URLs is
    // left out, and the two local paths keep their order.
    QCoreApplication::processEvents();
    EXPECT_EQ(dropped, (std::vector<std::vector<std::string>>{{"/tmp/a b.txt", "/tmp/Photos"}}));
}

}  // namespace
}  // namespace qm::host::app
