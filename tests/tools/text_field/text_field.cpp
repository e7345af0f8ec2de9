// A Qt window holding one text field, focused, that prints a line each time its text changes
// (ENTRY 'text') and MAPPED once it is shown, on standard output, unbuffered.
#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLineEdit field;
    field.setWindowTitle("text field");
    field.resize(600, 80);
    QObject::connect(&field, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("ENTRY '%s'\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    field.show();
    field.activateWindow();
    field.setFocus();
    QTimer::singleShot(500, [] {
        std::printf("MAPPED\n");
        std::fflush(stdout);
    });
    return app.exec();
}
