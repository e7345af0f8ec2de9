// Offers a text on the CLIPBOARD selection together with further targets (a password manager's
// concealed marker, say), which xclip cannot: one target at a time. Prints "owned" once it owns
// the selection and serves it until it is killed or loses it.
// Usage: clipboard_owner TEXT [TARGET...]
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: clipboard_owner TEXT [TARGET...]\n");
        return 2;
    }
    QGuiApplication application(argc, argv);
    auto* data = new QMimeData;
    data->setText(QString::fromUtf8(argv[1]));
    for (int i = 2; i < argc; ++i) data->setData(QString::fromUtf8(argv[i]), QByteArray("secret"));
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(data, QClipboard::Clipboard);
    QObject::connect(clipboard, &QClipboard::dataChanged, [clipboard] {
        if (!clipboard->ownsClipboard()) QGuiApplication::quit();
    });
    std::printf("owned\n");
    std::fflush(stdout);
    return application.exec();
}
