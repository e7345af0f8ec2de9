// The rows of the popover and the window lists that look and act like menu items: an icon when
// the row has one and a title at the left and, at the right, a detail, a key hint and a chevron,
// lined up from row to row; the whole row highlights in the accent colour under the pointer while
// it is enabled. Main thread only.
#pragma once

#include <QPushButton>
#include <QString>

namespace qm::host::widgets {

class MenuRow : public QPushButton {
public:
    struct Parts {
        QString title;
        QString detail;    // caption size, before the key hint
        QString shortcut;  // the key hint, in the row's font
        bool chevron = false;
    };

    explicit MenuRow(Parts parts, QWidget* parent = nullptr);

    const Parts& parts() const { return parts_; }
    void setDetail(const QString& detail);
    // What a person reads on the row, left to right, four blanks between its parts.
    QString rowText() const;
    bool highlighted() const { return hovering_ && isEnabled(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr int horizontalInset = 8;
    static constexpr int verticalInset = 5;
    static constexpr int spacing = 6;
    static constexpr int iconSpacing = 8;  // after the icon, when the row has one

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QFont captionFont() const;

    Parts parts_;
    bool hovering_ = false;
};

}  // namespace qm::host::widgets
