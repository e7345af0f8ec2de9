// The "Add Computer" window: one ComputerLink model drawn as one of five screens (the private
// network off, the start, a live invite with its QR code, joining, approving another computer),
// with the model's message in a banner below. The window keeps itself out of screen captures,
// closes when a link is complete and cancels the flow when it closes or sharing is paused.
// Qt Widgets; main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QWidget>

#include "host/linking/computer_link/computer_link.h"
#include "host/linking/computer_link_window/clipboard_codes.h"

class QLabel;
class QMimeData;
class QPushButton;
class QTimer;

namespace qm::host::link {

struct ComputerLinkWindowEnvironment {
    ComputerLinkHost host;
    std::function<void()> turnOnNetwork;
    // Told when the network or sharing changed (the window reads host.networkRunning and
    // host.sharingPaused again); returns an id for `unobserve`.
    std::function<int(std::function<void()>)> observe;
    std::function<void(int)> unobserve;
    // Told after each redraw of the window (the program's layout report for tests).
    std::function<void(QWidget*)> redrawn;
};

class ComputerLinkWindow : public QWidget {
public:
    enum class Screen { networkOff, start, invite, joining, approve };
    enum class Action { turnOnNetwork, generate, paste, copy, cancel, decline, allow };

    static constexpr const char* title = "Add Computer";
    static constexpr const char* copyTooltip =
        "Anyone with the invite can ask to link until it\u2019s used or expires. Send it only somewhere private.";
    // Clipboard images larger than this are not decoded.
    static constexpr int largestImage = largestClipboardImage;

    explicit ComputerLinkWindow(ComputerLinkWindowEnvironment environment, QWidget* parent = nullptr);
    ~ComputerLinkWindow() override;

    Screen screen() const;
    void perform(Action action);
    ComputerLink& model() { return *model_; }
    bool copied() const { return copied_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();
    QWidget* header(const char* symbol, QLabel** title, QLabel** body);
    QPushButton* button(const QString& text, bool main, Action action);
    void addPage(QWidget* page);
    void paste();

    ComputerLinkWindowEnvironment env_;
    std::shared_ptr<ComputerLink> model_;
    int modelObserver_ = 0;
    int hostObserver_ = 0;
    bool copied_ = false;
    bool wasPaused_ = false;
    QWidget* stack_ = nullptr;
    std::vector<QWidget*> pages_;
    QLabel* banner_ = nullptr;
    QLabel* countdown_ = nullptr;
    QLabel* qr_ = nullptr;
    QLabel* joinTitle_ = nullptr;
    QLabel* joinBody_ = nullptr;
    QLabel* approveTitle_ = nullptr;
    QLabel* approveBody_ = nullptr;
    QPushButton* copyButton_ = nullptr;
    QTimer* tick_ = nullptr;
    QTimer* copiedTimer_ = nullptr;
    std::string shownInvite_;
};

// The QR code of `text` as a black-on-white image, one pixel per module with a quiet zone of
// four modules; a null image when the text does not fit a QR code.
QImage qrCodeImage(const std::string& text);

}  // namespace qm::host::link
