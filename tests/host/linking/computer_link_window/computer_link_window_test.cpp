// The "Add Computer" window on Qt's offscreen platform: its screens as the model and the network
// move, the copy with its concealed marks and its "Copied" feedback, and the QR code of an invite
// read back with zbarimg. A picture of each screen is written to $QM_SCREENSHOT_DIR when set.
#include "host/linking/computer_link_window/computer_link_window.h"
#include "host/linking/computer_link_window/access_rules_editor.h"
#include "host/wording/linux_words.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QMimeData>
#include <QPushButton>

#include <cstdlib>
#include <sys/resource.h>
#include <filesystem>

#include "host/shell/runtime/qt_main_executor.h"
#include "tests/support/test_env.h"

namespace qm::host::link {
namespace {

using Screen = ComputerLinkWindow::Screen;
using Action = ComputerLinkWindow::Action;

struct Fixture {
    QtMainExecutor executor;
    // The callback in `changed` carries no state, so a test sets this first and then calls it to
    // have the new value read.
    bool running = true;
    std::vector<mesh::MeshPeer> linked;
    std::function<void()> changed;

    // The lambdas hold a pointer to this fixture, so it has to outlive each window built from it;
    // the tests declare it first for that reason. `fill` repeated 32 times is the computer's key,
    // so two windows need different values to count as different computers.
    ComputerLinkWindowEnvironment environment(const std::string& name, std::uint8_t fill) {
        ComputerLinkWindowEnvironment env;
        auto& host = env.host;
        host.executor = &executor;
        host.displayName = [name] { return name; };
        host.sharingPaused = [] { return false; };
        host.networkRunning = [this] { return running; };
        host.meshIdentity = [fill](const std::string& shown) {
            return std::optional<mesh::MeshPeer>(mesh::MeshPeer{shown, std::vector<std::uint8_t>(32, fill), false, {}, {}, {}});
        };
        // Windows made from one fixture record into the same list, so a link completed on both
        // sides leaves two entries. Returning nullopt reports success.
        host.linkComputer = [this](const mesh::MeshPeer& peer) -> std::optional<std::string> {
            linked.push_back(peer);
            return std::nullopt;
        };
        // Only loopback is offered and accepted, which lets two windows in one process reach each
        // other without a real network.
        host.ipv4Networks = [] { return std::vector<reach::NetworkInfo::IPv4Network>{{"127.0.0.1", 8}}; };
        host.allowsPairing = [](const std::string& a) { return a == "127.0.0.1"; };
        env.turnOnNetwork = [this] { running = true; };
        env.observe = [this](std::function<void()> f) {
            changed = std::move(f);
            return 1;
        };
        env.unobserve = [](int) {};
        return env;
    }
};

// Runs the event loop on the test's own thread until the condition holds, or returns false after
// `ms`. Both windows live on this thread, so a plain sleep would stop the very work being waited
// for. The condition is tested after each round of events, so it must be cheap and repeatable.
template <class Done>
bool pump(Done done, int ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done()) return true;
    }
    return false;
}

void picture(QWidget& window, const char* name) {
    const char* dir = std::getenv("QM_SCREENSHOT_DIR");
    if (!dir) return;
    window.grab().save(QString(dir) + "/" + name + ".png");
}

// The search also returns buttons on pages that are not showing, hence the visibility checks: a
// matching text alone is not enough.
bool hasButton(QWidget& window, const QString& text) {
    for (auto* b : window.findChildren<QPushButton*>())
        if (b->text() == text && b->isVisibleTo(&window) && b->isVisible()) return true;
    return false;
}

TEST(ComputerLinkWindow, ScreensFollowTheFlowOfTwoComputers) {
    Fixture fixture;
    ComputerLinkWindow a(fixture.environment("Alpha", 1)), b(fixture.environment("Bravo", 2));
    a.show();
    b.show();
    fixture.running = false;
    fixture.changed();
    EXPECT_EQ(a.screen(), Screen::networkOff);
    picture(a, "network-off");
    a.perform(Action::turnOnNetwork);
    EXPECT_EQ(a.screen(), Screen::start);
    picture(a, "start");

    a.perform(Action::generate);
    ASSERT_EQ(a.screen(), Screen::invite) << a.model().message();
    picture(a, "invite");

    // Copy puts the text on the clipboard with the concealed marks, then "Copied" for 2 s.
    a.perform(Action::copy);
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->text().toStdString(), a.model().invite()->text());
    EXPECT_TRUE(data->hasFormat("x-kde-passwordManagerHint"));
    EXPECT_TRUE(a.copied());
    EXPECT_TRUE(hasButton(a, "Copied"));
    // The label lasts 2 s, so 4 s leaves room for a slow machine while still catching one that
    // never goes back.
    EXPECT_TRUE(pump([&] { return !a.copied(); }, 4000));
    EXPECT_TRUE(hasButton(a, "Copy Invite"));

    // Bravo pastes what Alpha copied: connecting, then waiting; Alpha asks.
    b.perform(Action::paste);
    ASSERT_TRUE(pump([&] { return a.screen() == Screen::approve; })) << b.model().message();
    EXPECT_EQ(b.screen(), Screen::joining);
    picture(b, "waiting");
    picture(a, "approve");
    // The label's text is compared after its name marks are taken out, since a direct comparison
    // with the plain sentence would fail on them.
    bool asks = false;
    for (auto* l : a.findChildren<QLabel*>())
        if (qm::host::wording::withoutNameMarks(l->text().toStdString()) == "Allow \u201CBravo\u201D to Join?") asks = true;
    EXPECT_TRUE(asks);

    // The network stops while Alpha asks: "Private Network Is Off"; back, the question again.
    fixture.running = false;
    fixture.changed();
    EXPECT_EQ(a.screen(), Screen::networkOff);
    fixture.running = true;
    fixture.changed();
    EXPECT_EQ(a.screen(), Screen::approve);

    a.perform(Action::allow);
    ASSERT_TRUE(pump([&] { return !a.isVisible() && !b.isVisible(); })) << a.model().message() << b.model().message();
    // One entry from each side: Alpha records Bravo and Bravo records Alpha.
    EXPECT_EQ(fixture.linked.size(), 2u);
}

TEST(ComputerLinkWindow, NothingToPasteShowsTheBannerAndTheQRCodeReadsBack) {
    Fixture fixture;
    ComputerLinkWindow b(fixture.environment("Bravo", 2));
    b.show();
    // Text that is present but is no invite gets the same answer as an empty clipboard would
    // deserve: a message, and no change of screen.
    QGuiApplication::clipboard()->setText("hello");
    b.perform(Action::paste);
    EXPECT_EQ(b.model().message(), "Copy a Quillmere computer invite or its QR image first.");
    EXPECT_EQ(b.screen(), Screen::start);
    picture(b, "paste-nothing");

    if (!test::find_program("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
    b.perform(Action::generate);
    ASSERT_TRUE(b.model().invite());
    const auto text = b.model().invite()->text();
    test::TempDir dir;
    const auto image = qrCodeImage(text);
    ASSERT_FALSE(image.isNull());
    // A whole factor of 4 turns each pixel into a 4 by 4 block, so the code's edges stay sharp for
    // the reader.
    ASSERT_TRUE(image.scaled(image.width() * 4, image.height() * 4).save(QString::fromStdString(dir.file("qr.png"))));
    const auto read = test::read_qr_codes(dir.file("qr.png"));

    // The same picture on the clipboard reads as the invite; a huge one and one without a code
    // give nothing.
    const auto clipboard = [](const QImage& picture) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        QMimeData data;
        // The data goes straight to qrTexts as PNG bytes, without passing through the system
        // clipboard.
        data.setData("image/png", png);
        return qrTexts(data);
    };
    EXPECT_EQ(clipboard(image.scaled(image.width() * 4, image.height() * 4)), std::vector<std::string>{text});
    QImage blank(300, 300, QImage::Format_Grayscale8);
    blank.fill(255);
    EXPECT_TRUE(clipboard(blank).empty());
    // 25 million pixels, but at one bit each they take only about 3 MB here, so the test itself
    // stays small.
    QImage huge(5000, 5000, QImage::Format_Mono);
    huge.fill(1);
    EXPECT_TRUE(clipboard(huge).empty());
    // The code's PNG with a text chunk after its pixels that claims 1.5 GB it does not have is
    // not handed to the decoder (which would allocate and clear all of it).
    {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.scaled(image.width() * 4, image.height() * 4).save(&buffer, "PNG");
        QMimeData data;
        // A PNG ends with a 12-byte IEND chunk: 4 bytes of length, 4 of type, no data, 4 of
        // checksum. It is cut off, the false chunk put in, and IEND added back. The length
        // 5b000000 is 1,526,726,656 bytes, while only the 7 of "Comment" follow the type.
        data.setData("image/png", png.left(png.size() - 12) + QByteArray::fromHex("5b000000") + "tEXtComment" + png.right(12));
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        EXPECT_TRUE(qrTexts(data).empty());
        ::getrusage(RUSAGE_SELF, &after);
        // On Linux ru_maxrss is the process's peak in kilobytes and never falls, so the difference
        // is growth beyond all earlier use. The limit is 256 MB, far below the 1.5 GB claimed.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "kilobytes more at the peak";
    }
    // zbarimg ends each code with a newline, so equality also shows that exactly one code was
    // found.
    EXPECT_EQ(read, text + "\n");
}

TEST(AccessRulesEditor, SavesOnlyAListOfPorts) {
    // Stands in for the stored rules: the button reads it through the first callback and the
    // editor's save replaces it through the second.
    std::vector<std::string> stored;
    int saves = 0;
    ComputerAccessButton button(
        "Studio", [&] { return stored; },
        [&](const std::vector<std::string>& rules) -> std::optional<std::string> {
            ++saves;
            stored = rules;
            return std::nullopt;
        });
    EXPECT_EQ(button.text(), "Access: Everything");
    button.click();
    ASSERT_TRUE(button.editor());
    auto* editor = button.editor();
    EXPECT_TRUE(editor->everything->isChecked());
    EXPECT_EQ(editor->ports->text(), "");

    editor->some->setChecked(true);
    EXPECT_FALSE(editor->canSave());  // nothing typed
    editor->ports->setText("22, ssh");
    EXPECT_FALSE(editor->saveButton->isEnabled());
    // Return does not go through the disabled button, so saveChoice has to check the list itself;
    // `saves` staying at 0 shows that it does.
    editor->saveChoice();  // as Return does
    EXPECT_EQ(editor->problem(), QString::fromUtf8("That isn\u2019t a list of ports. Write numbers like 22, 8765, or udp:5353."));
    EXPECT_EQ(saves, 0);
    // An empty field has a message of its own, apart from the one for a malformed list.
    editor->ports->setText("");
    editor->saveChoice();
    EXPECT_EQ(editor->problem(), "Type at least one port, like 22.");

    editor->ports->setText("22, 8765, 22");
    ASSERT_TRUE(editor->saveButton->isEnabled());
    picture(*editor, "access-rules");
    editor->saveButton->click();
    EXPECT_EQ(stored, (std::vector<std::string>{"tcp:22", "tcp:8765"}));
    // A successful save closes the editor, after which editor() is null. The old `editor` pointer
    // must not be used from here on.
    EXPECT_FALSE(button.editor());
    EXPECT_EQ(button.text(), "Access: TCP 22, 8765");

    // Opened again: the bare ports; "Everything" saves the empty list whatever the field holds.
    button.click();
    ASSERT_TRUE(button.editor());
    EXPECT_TRUE(button.editor()->some->isChecked());
    // The stored "tcp:" prefix is left out when the field is filled, since a bare number means
    // TCP.
    EXPECT_EQ(button.editor()->ports->text(), "22, 8765");
    button.editor()->everything->setChecked(true);
    // The field still holds "22, 8765" here, so an empty result proves that the choice decides and
    // not the text.
    button.editor()->saveChoice();
    EXPECT_TRUE(stored.empty());
    EXPECT_EQ(button.text(), "Access: Everything");
}

}  // namespace
}  // namespace qm::host::link

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt picks its platform while the application is constructed, so the variable has to be set
    // before this line. The widgets and the clipboard need a live QApplication, so it is made
    // before the tests run and outlasts them.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
