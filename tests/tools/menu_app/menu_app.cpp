// A small windowed application with a menu bar, for the tests that read and press menus through
// the accessibility tree. Each command that runs prints "triggered <its text>" on standard output.
//
// File: New (Ctrl+N), Save As (Ctrl+Shift+S), Quit; Edit: Copy (disabled), Paste (Ctrl+V);
// Tools: Deep › Print Line.
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle("Menu App");
    auto report = [](QAction* action) {
        QObject::connect(action, &QAction::triggered, [action] {
            std::printf("triggered %s\n", action->text().toUtf8().constData());
            std::fflush(stdout);
        });
        return action;
    };
    auto* file = window.menuBar()->addMenu("File");
    report(file->addAction("New"))->setShortcut(QKeySequence("Ctrl+N"));
    report(file->addAction("Save As"))->setShortcut(QKeySequence("Ctrl+Shift+S"));
    file->addSeparator();
    report(file->addAction("Quit"));
    auto* edit = window.menuBar()->addMenu("Edit");
    report(edit->addAction("Copy"))->setEnabled(false);
    report(edit->addAction("Paste"))->setShortcut(QKeySequence("Ctrl+V"));
    auto* tools = window.menuBar()->addMenu("Tools");
    report(tools->addMenu("Deep")->addAction("Print Line"));
    window.resize(400, 300);
    window.show();
    std::printf("shown\n");
    std::fflush(stdout);
    return app.exec();
}
