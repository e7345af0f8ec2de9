/*
 * Draws one ComputerLink model as a window whose five pages are built up front and shown one at a
 * time. Button clicks go through perform() to the model, the clipboard or the host; the model's
 * observer, the host's observer and a one-second timer lead to refresh(), which works out the
 * current screen from the model, the host and the clock and rewrites the labels. The screen is not
 * stored but derived anew each time. Closing the window, destroying it or pausing sharing cancels
 * the flow.
 */
#include "host/linking/computer_link_window/computer_link_window.h"
#include "host/widgets/host_button_style.h"

#include <qrencode.h>

#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "host/sharing/privacy/private_from_capture.h"
#include "host/widgets/qt_text.h"

namespace qm::host::link {



namespace {

QLabel* label(const QString& text, int pointDelta = 0, bool bold = false) {
    auto* l = new QLabel(text);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignHCenter);
    QFont font = l->font();
    if (pointDelta) font.setPointSize(font.pointSize() + pointDelta);
    font.setBold(bold);
    l->setFont(font);
    return l;
}

// Rounds up, so 59.2 seconds reads "1:00" and "0:00" appears only once no time is left; negative
// values are held at 0. Hours show only when there are some: 3661 gives "1:01:01" and 600 gives
// "10:00".
QString countdownText(double seconds) {
    const long total = std::max(0L, long(std::ceil(seconds)));
    const long h = total / 3600, m = (total / 60) % 60, s = total % 60;
    return h ? QString::asprintf("%ld:%02ld:%02ld", h, m, s) : QString::asprintf("%ld:%02ld", m, s);
}

}  // namespace

QImage qrCodeImage(const std::string& text) {
    // Version 0 lets libqrencode take the smallest symbol that holds the bytes at error correction
    // level M. It returns null when they don't fit or there are none, and the unique_ptr then
    // frees nothing.
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
        QRcode_free);
    if (!code) return {};
    // Four light modules on each side: a 21-module code gives a 29 by 29 image. Only the lowest
    // bit of a data byte tells dark from light; the others describe the module's role, hence the
    // mask below.
    const int quiet = 4, size = code->width + 2 * quiet;
    QImage image(size, size, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1) image.setPixel(x + quiet, y + quiet, qRgb(0, 0, 0));
    return image;
}

ComputerLinkWindow::ComputerLinkWindow(ComputerLinkWindowEnvironment environment, QWidget* parent)
    : QWidget(parent), env_(std::move(environment)) {
    setWindowTitle(title);
    setObjectName("computer");
    // A request to link brings the window to the front.
    if (!env_.host.bringToFront)
        env_.host.bringToFront = [this] {
            show();
            raise();
            activateWindow();
        };
    // bringToFront has to be filled in before this, as the model is created from env_.host.
    model_ = ComputerLink::create(env_.host);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSpacing(20);
    // One page per screen; only the one shown takes room, so the window is as high as it.
    stack_ = new QWidget;
    new QVBoxLayout(stack_);
    stack_->layout()->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(stack_);
    banner_ = new QLabel;
    banner_->setWordWrap(true);
    banner_->setStyleSheet("QLabel { background: rgba(255,149,0,31); border-radius: 8px; padding: 10px; }");
    outer->addWidget(banner_);
    // 400 wide, as high as the screen shown.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    // 352 pixels: the window's 400 less the outer layout's margin of 24 on each side. With the
    // width pinned, only the height follows the content.
    stack_->setFixedWidth(400 - 2 * 24);
    banner_->setFixedWidth(400 - 2 * 24);

    // Private network off.
    {
        // Pages must be added in the order of the Screen enum, since refresh() shows the page
        // whose index equals the screen's value: networkOff is 0 and approve is 4. A page put in
        // between needs its enumerator at the same place.
        auto* page = new QWidget;
        auto* v = new QVBoxLayout(page);
        v->addWidget(label("Private Network Is Off", 3, true));
        v->addWidget(label("Linked Macs reach each other over Quillmere\u2019s private network. Turn it on here and on "
                           "the other Mac."));
        v->addWidget(button("Turn On Private Network", true, Action::turnOnNetwork));
        addPage(page);
    }
    // Start.
    {
        auto* page = new QWidget;
        auto* v = new QVBoxLayout(page);
        v->addWidget(label("Link Another Mac", 3, true));
        v->addWidget(label("Linked Macs can reach each other\u2019s network services. Make an invite on one Mac and "
                           "paste it on the other."));
        const auto option = [&](const char* name, const char* explanation, const char* title, Action action) {
            auto* row = new QHBoxLayout;
            auto* texts = new QVBoxLayout;
            auto* n = new QLabel(name);
            QFont f = n->font();
            f.setBold(true);
            n->setFont(f);
            auto* e = new QLabel(explanation);
            e->setWordWrap(true);
            texts->addWidget(n);
            texts->addWidget(e);
            row->addLayout(texts, 1);
            row->addWidget(button(title, false, action));
            v->addLayout(row);
        };
        option("Make an invite", "Start here on either Mac. It works once, for 10 minutes.", "Make Invite",
               Action::generate);
        option("Use an invite", "Copy the invite made on the other Mac, then paste it here.", "Paste Invite",
               Action::paste);
        addPage(page);
    }
    // Invite.
    {
        auto* page = new QWidget;
        auto* v = new QVBoxLayout(page);
        v->addWidget(label("Invite Ready", 3, true));
        countdown_ = label("");
        v->addWidget(countdown_);
        qr_ = new QLabel;
        qr_->setAlignment(Qt::AlignCenter);
        qr_->setStyleSheet("QLabel { background: white; border-radius: 12px; padding: 10px; }");
        // The style's padding of 10 on each side leaves 200 by 200, the size to which refresh()
        // scales the code.
        qr_->setFixedSize(220, 220);
        auto* hidden = new privacy::PrivateFromCapture(qr_);
        auto* centred = new QHBoxLayout;
        centred->addStretch();
        centred->addWidget(hidden);
        centred->addStretch();
        v->addLayout(centred);
        const char* steps[] = {"1  Choose <b>Copy Invite</b> and get it to the other Mac.",
                               "2  On the other Mac, choose <b>Add Computer</b>, then <b>Paste Invite</b>.",
                               "3  Back here, choose <b>Allow Computer</b> when it asks."};
        for (const char* step : steps) {
            auto* s = new QLabel(step);
            s->setWordWrap(true);
            v->addWidget(s);
        }
        auto* row = new QHBoxLayout;
        row->addWidget(button("Cancel Invite", false, Action::cancel));
        copyButton_ = button("Copy Invite", true, Action::copy);
        copyButton_->setToolTip(copyTooltip);
        row->addWidget(copyButton_);
        v->addLayout(row);
        addPage(page);
    }
    // Joining.
    {
        auto* page = new QWidget;
        auto* v = new QVBoxLayout(page);
        joinTitle_ = label("", 3, true);
        joinBody_ = label("");
        v->addWidget(joinTitle_);
        v->addWidget(joinBody_);
        v->addWidget(button("Cancel", false, Action::cancel));
        addPage(page);
    }
    // Approve.
    {
        auto* page = new QWidget;
        auto* v = new QVBoxLayout(page);
        approveTitle_ = label("", 3, true);
        approveBody_ = label("");
        v->addWidget(approveTitle_);
        v->addWidget(approveBody_);
        auto* row = new QHBoxLayout;
        row->addWidget(button("Decline", false, Action::decline));
        row->addWidget(button("Allow Computer", true, Action::allow));
        v->addLayout(row);
        addPage(page);
    }

    // Started by perform() after a copy; when it fires, the button's caption goes back from
    // "Copied" to "Copy Invite".
    copiedTimer_ = new QTimer(this);
    copiedTimer_->setSingleShot(true);
    connect(copiedTimer_, &QTimer::timeout, this, [this] {
        copied_ = false;
        refresh();
    });
    // The countdown, the invite's expiry and the network's state are looked at every second.
    tick_ = new QTimer(this);
    connect(tick_, &QTimer::timeout, this, [this] { refresh(); });
    tick_->start(1000);
    // Registered once the pages and labels exist, since refresh() writes to them. The ids are kept
    // for the destructor.
    modelObserver_ = model_->addObserver([this] { refresh(); });
    if (env_.observe) hostObserver_ = env_.observe([this] { refresh(); });
    privacy::excludedFromCapture(this);
    // addPage() hides nothing, so this first call is what leaves a single page showing.
    refresh();
}

// Both observers go first, so that nothing cancel() sets off can call refresh() on a window being
// destroyed. A hostObserver_ of 0 means none was registered.
ComputerLinkWindow::~ComputerLinkWindow() {
    model_->removeObserver(modelObserver_);
    if (env_.unobserve && hostObserver_) env_.unobserve(hostObserver_);
    model_->cancel();
}

// By default Qt only hides a widget that is closed, so the flow is ended here and not left to the
// destructor.
void ComputerLinkWindow::closeEvent(QCloseEvent* event) {
    model_->cancel();
    QWidget::closeEvent(event);
}

// The page must already have its layout, as margins and spacing are set through it. Adding it to
// the stack's layout makes stack_ its owner.
void ComputerLinkWindow::addPage(QWidget* page) {
    page->layout()->setContentsMargins(0, 0, 0, 0);
    page->layout()->setSpacing(20);
    stack_->layout()->addWidget(page);
    pages_.push_back(page);
}

// The button has no parent until the caller puts it in a layout. Its click carries only the
// Action; what that does is decided in perform() at the time of the click.
QPushButton* ComputerLinkWindow::button(const QString& text, bool main, Action action) {
    auto* b = new widgets::HostButton(text, main ? widgets::HostButtonStyle::Kind::primary : widgets::HostButtonStyle::Kind::secondary);
    if (main) b->setDefault(true);
    connect(b, &QPushButton::clicked, this, [this, action] { perform(action); });
    return b;
}

// The first match wins: a network that is off, or a missing networkRunning, hides everything else,
// and a computer awaiting approval comes before a live invite. An invite counts only until it
// expires: with 0.5 seconds left it still shows, and at 0 the result becomes joining or start
// without any change to the model.
ComputerLinkWindow::Screen ComputerLinkWindow::screen() const {
    if (!env_.host.networkRunning || !env_.host.networkRunning()) return Screen::networkOff;
    if (model_->pending()) return Screen::approve;
    const double now = coding::Date::fromSystemClock(env_.host.executor->wallNow()).secondsSinceReference;
    if (model_->invite() && model_->invite()->expires.secondsSinceReference > now) return Screen::invite;
    if (model_->joinStage()) return Screen::joining;
    return Screen::start;
}

// Each action ends in refresh(), so the window follows at once and doesn't wait for an observer or
// the next tick.
void ComputerLinkWindow::perform(Action action) {
    switch (action) {
        case Action::turnOnNetwork:
            if (env_.turnOnNetwork) env_.turnOnNetwork();
            break;
        case Action::generate: model_->generate(); break;
        case Action::paste: paste(); break;
        case Action::copy: {
            // Only a live invite is copied; "Copied" shows after an item was written.
            if (screen() != Screen::invite) break;
            auto* data = new QMimeData;
            data->setText(app::text(model_->invite()->text()));
            // Clipboard managers leave items with these marks out of their history.
            data->setData("x-kde-passwordManagerHint", "secret");
            data->setData("org.nspasteboard.ConcealedType", QByteArray());
            // The clipboard takes ownership of data, so it is not deleted here.
            QGuiApplication::clipboard()->setMimeData(data);
            // Not restarted by further clicks while "Copied" shows: the caption reverts two
            // seconds after the first one.
            if (!copied_) copiedTimer_->start(2000);
            copied_ = true;
            break;
        }
        case Action::cancel:
        case Action::decline: model_->cancel(); break;
        case Action::allow: model_->allow(); break;
    }
    refresh();
}

void ComputerLinkWindow::paste() {
    // The mime data belongs to the clipboard and may be null; the model is then given neither text
    // nor codes.
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    std::optional<std::string> text;
    if (data && data->hasText()) text = data->text().toStdString();
    // The text first; QR codes in an image only when the text is no invite.
    const bool textIsInvite = text && text->starts_with(recognitionPrefix);
    // Text that is no invite is still passed on beside the codes, which leaves the choice between
    // them to the model. Text that is one spares decoding the picture.
    model_->paste(text, data && !textIsInvite ? qrTexts(*data) : std::vector<std::string>{});
}

void ComputerLinkWindow::refresh() {
    const bool paused = env_.host.sharingPaused && env_.host.sharingPaused();
    // Only the change to paused cancels; later ticks during the same pause leave the model alone.
    // wasPaused_ starts false, so a window built during a pause cancels on its first refresh.
    if (paused && !wasPaused_) model_->cancel();
    wasPaused_ = paused;
    if (model_->linked()) {
        close();
        return;
    }
    const Screen s = screen();
    for (std::size_t i = 0; i < pages_.size(); ++i) pages_[i]->setVisible(int(i) == int(s));
    const auto& message = model_->message();
    banner_->setText(QString::fromUtf8("\u26A0 ") + app::text(message));
    banner_->setVisible(!message.empty());
    if (s == Screen::invite) {
        // screen() has just found the invite present, so the dereference holds. The clock is read
        // again below and may have passed the expiry by then; countdownText() shows that as
        // "0:00".
        const auto& invite = *model_->invite();
        const double now = coding::Date::fromSystemClock(env_.host.executor->wallNow()).secondsSinceReference;
        countdown_->setText("Works once \u00B7 expires in " + countdownText(invite.expires.secondsSinceReference - now));
        const auto text = invite.text();
        // refresh() runs every second, so the code is encoded and scaled only when the invite's
        // text differs from the one drawn. FastTransformation keeps the edges of the modules
        // sharp, where smoothing would blur them.
        if (text != shownInvite_) {
            shownInvite_ = text;
            const QImage image = qrCodeImage(text);
            qr_->setPixmap(image.isNull() ? QPixmap()
                                          : QPixmap::fromImage(image.scaled(200, 200, Qt::KeepAspectRatio,
                                                                            Qt::FastTransformation)));
        }
        copyButton_->setText(copied_ ? "Copied" : "Copy Invite");
    }
    if (s == Screen::joining) {
        // A stage other than waiting reads as connecting.
        const bool waiting = model_->joinStage() == ComputerLink::Stage::waiting;
        joinTitle_->setText(waiting ? "Waiting for Approval" : "Connecting\u2026");
        joinBody_->setText(waiting ? "On the other Mac, choose Allow Computer to finish linking." : "Finding the other Mac.");
    }
    if (s == Screen::approve) {
        const auto name = app::given(model_->pending()->name);
        approveTitle_->setText("Allow \u201C" + name + "\u201D to Join?");
        approveBody_->setText("This Mac and \u201C" + name +
                              "\u201D will be able to reach each other\u2019s network services. Allow it only if you "
                              "just pasted this Mac\u2019s invite there.");
    }
    // The pages differ in height, and the banner comes and goes, so the window is fitted again
    // after each redraw.
    adjustSize();
    // A hidden window reports nothing, which covers the constructor's own refresh() and ticks
    // after closing.
    if (env_.redrawn && isVisible()) env_.redrawn(this);
}

}  // namespace qm::host::link
