// The two buttons without a face that the windows put among their texts: a link (the transfers'
// "Clear" and "Retry") in the link colour at caption size, and a symbol (a row's "✕" that stops
// it, a field's "▾" that opens its list) in the secondary colour that darkens under the pointer.
// Both draw themselves, so they look the same under every desktop's style. Main thread only.
#pragma once

#include <QPushButton>

namespace qm::host::widgets {

class LinkButton : public QPushButton {
public:
    explicit LinkButton(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool hovering_ = false;
};

class SymbolButton : public QPushButton {
public:
    // `symbol` is the glyph drawn; `name` is what the tooltip and the accessibility layer say.
    SymbolButton(const QString& symbol, const QString& name, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool hovering_ = false;
};

}  // namespace qm::host::widgets
