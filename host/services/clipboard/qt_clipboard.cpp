#include "host/services/clipboard/qt_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

namespace qm::host::clipboard {

namespace {

class QtPasteboard final : public Pasteboard {
public:
    QtPasteboard() : clipboard_(QGuiApplication::clipboard()) {
        connection_ = QObject::connect(clipboard_, &QClipboard::dataChanged, [this] { ++count_; });
    }
    ~QtPasteboard() override { QObject::disconnect(connection_); }

    std::int64_t changeCount() const override { return count_; }

    std::vector<std::string> types() const override {
        std::vector<std::string> out;
        if (const QMimeData* data = clipboard_->mimeData(QClipboard::Clipboard))
            for (const auto& format : data->formats()) out.push_back(format.toStdString());
        return out;
    }

    std::optional<std::string> text() const override {
        const QMimeData* data = clipboard_->mimeData(QClipboard::Clipboard);
        if (!data || !data->hasText()) return std::nullopt;
        return data->text().toStdString();
    }

    void write(const std::string& text) override {
        clipboard_->clear(QClipboard::Clipboard);
        clipboard_->setText(QString::fromStdString(text), QClipboard::Clipboard);
    }

private:
    QClipboard* clipboard_;
    QMetaObject::Connection connection_;
    std::int64_t count_ = 0;
};

class QtTicker final : public Ticker {
public:
    void start(double seconds, std::function<void()> tick) override {
        timer_.stop();
        QObject::disconnect(connection_);
        connection_ = QObject::connect(&timer_, &QTimer::timeout, std::move(tick));
        timer_.start(int(seconds * 1000));
    }
    void stop() override { timer_.stop(); }

private:
    QTimer timer_;
    QMetaObject::Connection connection_;
};

}  // namespace

bool guiAvailable() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr &&
           QGuiApplication::platformName() != "offscreen" && QGuiApplication::platformName() != "minimal";
}

std::unique_ptr<Pasteboard> makeQtPasteboard() { return std::make_unique<QtPasteboard>(); }
std::unique_ptr<Ticker> makeQtTicker() { return std::make_unique<QtTicker>(); }

}  // namespace qm::host::clipboard
