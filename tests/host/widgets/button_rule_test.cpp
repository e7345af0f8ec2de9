// Every button of the host's windows in the one button style: the rule that tells a styled button
// from a plain one, and a reading of the host's sources that finds any window building a plain
// push or tool button, or a dialog button of the platform's, outside host/widgets.
#include "host/widgets/borderless_buttons.h"
#include "host/widgets/button_rule.h"
#include "host/widgets/dialog_buttons.h"
#include "host/widgets/host_button_style.h"
#include "host/widgets/menu_row.h"
#include "tests/host/widgets/widgets_app.h"
#include "tests/support/checkout_dirs.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace qm::host::widgets {
namespace {

using testing::application;

TEST(ButtonRule, TellsTheStyledButtonsFromPlainOnes) {
    application();
    QWidget window;
    QToolBar bar(&window);
    QAction* toolAction = bar.addAction("Actual Size");
    QLineEdit field(&window);
    field.setClearButtonEnabled(true);
    field.setText("x");
    struct Case {
        const char* what;
        QAbstractButton* button;
        bool styled;
    };
    const Case cases[] = {
        {"host button", new HostButton("Save", HostButtonStyle::Kind::primary, &window), true},
        {"menu row", new MenuRow({"Settings\u2026", {}, "Ctrl+,", false}, &window), true},
        {"link", new LinkButton("Retry", &window), true},
        {"symbol", new SymbolButton("\u2715", "Stop sending", &window), true},
        {"check box", new QCheckBox("Pause Sharing", &window), true},
        {"tool bar's own", qobject_cast<QAbstractButton*>(bar.widgetForAction(toolAction)), true},
        {"plain push button", new QPushButton("Join", &window), false},
        {"plain tool button", new QToolButton(&window), false},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.button, nullptr) << c.what;
        EXPECT_EQ(followsButtonStyle(c.button), c.styled) << c.what;
    }
    for (auto* clear : field.findChildren<QAbstractButton*>()) EXPECT_TRUE(followsButtonStyle(clear));
    // A message box given its buttons through the helper holds nothing plain.
    QMessageBox box;
    addDialogButton(box, "OK", QMessageBox::AcceptRole, HostButtonStyle::Kind::primary);
    addDialogButton(box, "Cancel", QMessageBox::RejectRole, HostButtonStyle::Kind::secondary);
    for (auto* button : box.findChildren<QAbstractButton*>()) EXPECT_TRUE(followsButtonStyle(button)) << button->text().toStdString();
}

TEST(ButtonRule, AMenuRowLinesItsKeyHintUpAtTheRightAndReadsAsOneLine) {
    application();
    QWidget panel;
    panel.setFixedWidth(300);
    MenuRow settings({"Settings\u2026", {}, "\u2318,", false}, &panel);
    MenuRow quit({"Quit Quillmere Host", {}, "\u2318Q", false}, &panel);
    MenuRow invite({"Invite a Phone\u2026", "QR code", {}, false}, &panel);
    // The other desktop's key texts come out as this one's.
    EXPECT_EQ(settings.rowText().toStdString(), "Settings\u2026    Ctrl+,");
    EXPECT_EQ(quit.rowText().toStdString(), "Quit Quillmere Host    Ctrl+Q");
    EXPECT_EQ(invite.rowText().toStdString(), "Invite a Phone\u2026    QR code");
    // Two rows of the panel's width put their hints' right edges in one place: the drawn ink of
    // each hint ends at the same column.
    const auto lastInkColumn = [](MenuRow& row) {
        row.resize(300, row.sizeHint().height());
        QImage image(row.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        row.render(&image);
        int last = -1;
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < image.height(); ++y)
                if (qGray(image.pixel(x, y)) < 160) last = std::max(last, x);
        return last;
    };
    const int a = lastInkColumn(settings), b = lastInkColumn(quit);
    EXPECT_GT(a, 250);
    EXPECT_NEAR(a, b, 1);
    EXPECT_LE(a, 300 - MenuRow::horizontalInset);
}

// The host's sources, each with its path, outside the widgets that define the style.
std::vector<std::pair<std::string, std::string>> hostSources() {
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, std::string>> files;
    const fs::path top = qm::test::sourcePath("host");
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".h") continue;
        const auto relative = fs::relative(entry.path(), top).generic_string();
        if (relative.rfind("widgets/", 0) == 0) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        files.emplace_back("host/" + relative, text.str());
    }
    return files;
}

TEST(ButtonRule, NoWindowBuildsAPlainButton) {
    const auto files = hostSources();
    ASSERT_GT(files.size(), 50u) << "the host's sources were not found at " << qm::test::sourcePath("host");
    // Comments aside: a line's text after "//" is not read.
    const std::regex plain[] = {
        std::regex(R"(new\s+(QPushButton|QToolButton|QCommandLinkButton)\b)"),
        std::regex(R"(\b(QPushButton|QToolButton|QCommandLinkButton)\s+\w+\s*[({])"),
        std::regex(R"(public\s+(QPushButton|QToolButton|QAbstractButton)\b)"),
        std::regex(R"((^|[^A-Za-z_])addButton\s*\()"),
        std::regex(R"(setStandardButtons\s*\()"),
        std::regex(R"(QMessageBox::(information|warning|question|critical|about)\s*\()"),
    };
    std::vector<std::string> found;
    for (const auto& [path, text] : files) {
        std::istringstream lines(text);
        int number = 0;
        for (std::string line; std::getline(lines, line);) {
            ++number;
            const auto comment = line.find("//");
            if (comment != std::string::npos) line.erase(comment);
            for (const auto& pattern : plain)
                if (std::regex_search(line, pattern)) found.push_back(path + ":" + std::to_string(number) + ": " + line);
        }
    }
    std::string listed;
    for (const auto& f : found) listed += f + "\n";
    EXPECT_TRUE(found.empty()) << "buttons outside the one button style (build them from host/widgets):\n" << listed;
}

}  // namespace
}  // namespace qm::host::widgets
