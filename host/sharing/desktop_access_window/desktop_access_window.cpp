/*
 * Builds the two desktop sharing windows over one kind of DesktopSharing model and turns clicks
 * into calls on it. The access window throws its content away and builds it anew in each
 * refresh(), so choices that must outlive a redraw sit in a map keyed by session, and a one-second
 * timer touches just the countdown labels in between. The offer window builds its five pages once;
 * its refresh() rewrites their texts and picks the page from the model's offer state and the
 * editing_ flag. Nothing here subscribes to the model, so the effect of a click on it shows at the
 * next refresh().
 */
#include "host/sharing/desktop_access_window/desktop_access_window.h"
#include "host/wording/linux_words.h"
#include "host/widgets/borderless_buttons.h"
#include "host/widgets/host_button_style.h"

#include "host/sharing/desktop_access_window/desktop_access_views.h"
#include "host/sharing/privacy/private_from_capture.h"
#include "kit/channel/secure_channel.h"

#include <QApplication>
#include <QCheckBox>
#include <QCollator>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace qm::host::desktop_window {

namespace {

using Session = desktop::DesktopSharing::Session;
using SessionPtr = desktop::DesktopSharing::SessionPtr;

// Text that comes through here has linuxWords() applied before it reaches Qt. computerGlyph() and
// the menu of linked names convert their strings directly and so skip that step.
QString qs(const std::string& text) { return QString::fromStdString(wording::linuxWords(text)); }

// Labels that may hold another computer's words show them as plain text.
QLabel* plainLabel(const std::string& text, QWidget* parent = nullptr) {
    auto* label = new QLabel(qs(text), parent);
    // A QLabel guesses the format by default, so a name holding markup would be rendered as rich
    // text without this line.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QLabel* secondaryLabel(const std::string& text) {
    auto* label = plainLabel(text);
    label->setStyleSheet("color: #6e6e73;");
    return label;
}

// With points at 0 or below the label keeps the font size it inherits and only turns bold.
QLabel* headline(const std::string& text, int points = 0) {
    auto* label = plainLabel(text);
    QFont font = label->font();
    font.setBold(true);
    if (points > 0) font.setPointSize(points);
    label->setFont(font);
    return label;
}

// Serves both windows: a request card passes the finished code, while the offer window starts with
// an empty box that its refresh() fills.
QLabel* codeBox(const std::string& code) {
    auto* label = new QLabel(qs(code));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    font.setPointSize(26);
    font.setBold(true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    label->setFont(font);
    label->setFrameShape(QFrame::StyledPanel);
    label->setMinimumHeight(56);
    return label;
}

using Kind = widgets::HostButtonStyle::Kind;

// An explicit kind decides the look alone; without one, the primary flag chooses between primary
// and secondary. The flag also marks the button as default, which callers with a second primary
// button on another page take back.
QPushButton* pushButton(const std::string& text, bool primary, std::optional<Kind> kind = std::nullopt) {
    auto* button = new widgets::HostButton(qs(text), kind.value_or(primary ? Kind::primary : Kind::secondary));
    button->setProperty("primary", primary);
    if (primary) button->setDefault(true);
    return button;
}

QFrame* groupBox(const QString& objectName) {
    auto* frame = new QFrame;
    frame->setObjectName(objectName);
    frame->setFrameShape(QFrame::StyledPanel);
    return frame;
}

// The box is reparented into the returned wrapper by the layout, so the caller only has to place
// the wrapper. An empty footer adds no label and thus no extra gap.
QWidget* section(const std::string& title, QWidget* box, const std::string& footer = {}) {
    auto* wrapper = new QWidget;
    auto* column = new QVBoxLayout(wrapper);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(headline(title));
    column->addWidget(box);
    if (!footer.empty()) column->addWidget(secondaryLabel(footer));
    return wrapper;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// A glyph standing for a computer: its name's first letter in a circle.
QLabel* computerGlyph(const std::string& name) {
    // Trimming comes first so that a name such as "  studio" gives "S" and not a blank circle; a
    // name of nothing but spaces gives "?".
    auto text = QString::fromStdString(name).trimmed();
    auto* glyph = new QLabel(text.isEmpty() ? QStringLiteral("?") : text.left(1).toUpper());
    glyph->setTextFormat(Qt::PlainText);
    glyph->setAlignment(Qt::AlignCenter);
    // The radius of 16 in the style below is half of this side, which is what makes the square a
    // circle; change both together.
    glyph->setFixedSize(32, 32);
    glyph->setStyleSheet("border-radius: 16px; background: #3d7bd9; color: white; font-weight: bold;");
    return glyph;
}

QWidget* banner(const std::string& text, std::function<void()> allow) {
    auto* frame = new QFrame;
    frame->setObjectName("permissionBanner");
    frame->setStyleSheet("#permissionBanner { background: rgba(255, 149, 0, 40); border-radius: 8px; }");
    auto* row = new QHBoxLayout(frame);
    auto* mark = new QLabel(QStringLiteral("\u26A0"));
    mark->setStyleSheet("color: #e08000;");
    row->addWidget(mark, 0, Qt::AlignTop);
    row->addWidget(plainLabel(text), 1);
    auto* button = pushButton("Allow\u2026", false);
    // The handler holds its own copy of allow, since the argument is gone by the time of a click.
    // The frame is the context object, so the connection ends with the banner; an empty allow
    // leaves the button without effect.
    QObject::connect(button, &QPushButton::clicked, frame, [allow] {
        if (allow) allow();
    });
    row->addWidget(button, 0, Qt::AlignTop);
    return frame;
}

// The cards and tick() both read the time here, so a clock supplied by the environment governs a
// countdown's first text and its later ones alike.
std::chrono::system_clock::time_point nowFrom(const DesktopAccessEnvironment& env) {
    return env.now ? env.now() : std::chrono::system_clock::now();
}

}  // namespace

// ---- Desktop Access ----

DesktopAccessWindow::DesktopAccessWindow(DesktopAccessEnvironment environment, QWidget* parent)
    : QWidget(parent), env_(std::move(environment)) {
    setWindowTitle(title);
    setMinimumSize(440, 300);
    resize(480, 460);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll_);
    // Runs from construction on, also while the window is hidden; tick() is cheap then, as it only
    // walks the labels of the last redraw.
    clock_ = new QTimer(this);
    clock_->setInterval(1000);
    connect(clock_, &QTimer::timeout, this, [this] { tick(); });
    clock_->start();
    // Permissions can be changed in the system's settings while another application is in front,
    // so they are read again on return. A hidden window skips this, because present() reads them
    // before showing.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive || !isVisible()) return;
        if (env_.refreshPermissions) env_.refreshPermissions();
        refresh();
    });
    privacy::excludedFromCapture(this);
    // Needs scroll_ to exist and env_.model to be set, as refresh() dereferences the model without
    // a test.
    refresh();
}

DesktopAccessWindow::~DesktopAccessWindow() = default;

void DesktopAccessWindow::present() {
    // showEvent() does this too, but a window that is already visible gets no new show event, and
    // the banners built by the next line need the fresh state.
    if (env_.refreshPermissions) env_.refreshPermissions();
    refresh();
    show();
    raise();
    activateWindow();
}

void DesktopAccessWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (env_.refreshPermissions) env_.refreshPermissions();
}

void DesktopAccessWindow::refresh() {
    auto& model = *env_.model;
    const auto& sessions = model.sessions();
    // Choices live as long as their session's card; a question coming anew resets them.
    std::erase_if(choices_, [&](const auto& entry) {
        // The keys are bare addresses. Were an entry left behind, a later session allocated at the
        // same address would inherit the ticks of the one that ended.
        return std::none_of(sessions.begin(), sessions.end(), [&](const SessionPtr& s) { return s.get() == entry.first; });
    });
    // The labels listed here belong to the content about to be replaced; requestCard() fills the
    // list again for the new cards.
    countdowns_.clear();

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    // A missing query counts as granted, so the banner needs both a function and a false answer
    // from it.
    if (env_.screenRecording && !env_.screenRecording())
        column->addWidget(banner("Screen Recording is off, so other computers see nothing of this Mac.",
                                 env_.allowScreenRecording));
    if (env_.accessibility && !env_.accessibility())
        column->addWidget(banner("Accessibility is off, so a computer you let control this Mac can\u2019t use its keyboard or pointer.",
                                 env_.allowAccessibility));

    // Request cards go into the column at once, in the model's order, while connected sessions are
    // gathered first so that their box comes below all the cards.
    std::vector<SessionPtr> connected;
    for (const auto& session : sessions) {
        if (isRequest(*session)) column->addWidget(requestCard(session));
        else connected.push_back(session);
    }
    if (!connected.empty()) {
        auto* box = groupBox("connectedNow");
        auto* rows = new QVBoxLayout(box);
        for (std::size_t i = 0; i < connected.size(); ++i) {
            if (i > 0) rows->addWidget(divider());
            rows->addWidget(connectedRow(connected[i]));
        }
        column->addWidget(section("Connected Now", box));
    }
    // Tests all sessions, not just the connected ones: with one request waiting and nobody
    // connected, the card stands alone without this text.
    if (sessions.empty()) {
        auto* empty = new QWidget;
        auto* stack = new QVBoxLayout(empty);
        stack->setContentsMargins(0, 24, 0, 24);
        auto* heading = headline("No One Is Viewing This Mac", 15);
        heading->setAlignment(Qt::AlignCenter);
        stack->addWidget(heading);
        auto* detail = secondaryLabel("When another computer asks to see or control this Mac, you\u2019ll answer here.");
        detail->setAlignment(Qt::AlignCenter);
        stack->addWidget(detail);
        column->addWidget(empty);
    }

    // Copied out of the model so that they can be put in order by name without touching its own
    // collection.
    std::vector<desktop::Grant> remembered;
    for (const auto& [peer, grant] : model.grants()) remembered.push_back(grant);
    if (!remembered.empty()) {
        // The person's own collation; a bare C locale compares like English.
        QLocale locale;
        if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
        QCollator order(locale);
        // Digits compare as numbers, so "Studio 2" comes before "Studio 10"; by characters alone
        // it would be the other way round.
        order.setNumericMode(true);
        order.setCaseSensitivity(Qt::CaseInsensitive);
        // Names that compare equal, such as "studio" and "Studio", keep the model's order, so
        // their rows do not swap places from one redraw to the next.
        std::stable_sort(remembered.begin(), remembered.end(), [&](const auto& a, const auto& b) {
            return order.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
        });
        auto* box = groupBox("rememberedComputers");
        auto* rows = new QVBoxLayout(box);
        // The buttons hold the model weakly, so a window left open does not keep it alive through
        // its handlers; once it is gone, lock() gives null and the click does nothing.
        std::weak_ptr<desktop::DesktopSharing> weak = env_.model;
        for (std::size_t i = 0; i < remembered.size(); ++i) {
            if (i > 0) rows->addWidget(divider());
            const auto& grant = remembered[i];
            auto* row = new QHBoxLayout;
            row->addWidget(computerGlyph(grant.name));
            auto* texts = new QVBoxLayout;
            texts->addWidget(headline(wording::givenName(grant.name)));
            texts->addWidget(secondaryLabel(grant.control ? "Can view and control" : "Can view"));
            row->addLayout(texts, 1);
            auto* forget = pushButton("Forget", false);
            // Copied because grant refers into a vector local to this call, which no longer exists
            // when the button is clicked.
            const auto peer = grant.peer;
            connect(forget, &QPushButton::clicked, this, [weak, peer] {
                if (auto model = weak.lock()) model->forgetGrant(peer);
            });
            row->addWidget(forget);
            rows->addLayout(row);
        }
        column->addWidget(section("Remembered Computers", box,
                                  "These computers can connect without asking. Forget one to make it ask again."));
    }
    column->addStretch(1);

    // The old content may hold the control whose click led here: it goes once that click is over.
    if (auto* old = scroll_->takeWidget()) old->deleteLater();
    content->setMaximumWidth(560);
    // setWidget() deletes at once whatever widget the area still holds. That is why the old
    // content was taken out above: left in place, it would go while a button inside it may still
    // be delivering its click.
    scroll_->setWidget(content);
    content_ = content;
    if (env_.redrawn) env_.redrawn(this);
}

// Builds one card from the session's state and the entry kept for it in choices_, which is created
// here on first use. Nothing is read back from the old card's widgets, so whatever the person sets
// must be written to that entry by the handlers below.
QWidget* DesktopAccessWindow::requestCard(const SessionPtr& session) {
    const auto kind = cardKind(*session);
    auto& choice = choices_[session.get()];
    // Runs only when a question begins, that is when pending turns from false to true. With
    // nothing allowed yet and displays 7 and 9 on offer, the choice becomes {7}; if the person
    // then ticks 9, later redraws find choice.pending already true and keep {7, 9}.
    if (session->pending && !choice.pending) {
        choice.selected = initialDisplays(session->allowed, session->displays);
        choice.remember = false;
    }
    // Must follow the test above, which compares against the value of the last redraw. Storing
    // false once a question is over is what lets the next one start afresh.
    choice.pending = session->pending;

    auto* card = new QFrame;
    card->setObjectName("requestCard");
    card->setStyleSheet("#requestCard { background: rgba(61, 123, 217, 25); border: 1px solid rgba(61, 123, 217, 140);"
                        " border-radius: 10px; }");
    auto* column = new QVBoxLayout(card);
    column->setSpacing(10);
    const auto texts = cardTexts(kind, session->name, session->offered ? session->offered->display : std::string());

    auto* header = new QHBoxLayout;
    header->addWidget(computerGlyph(session->name), 0, Qt::AlignTop);
    auto* words = new QVBoxLayout;
    words->addWidget(headline(texts.title));
    words->addWidget(secondaryLabel(texts.detail));
    header->addLayout(words, 1);
    // A session without a deadline gets no timer, and neither does one whose deadline has passed,
    // since countdown() then returns nothing.
    if (session->until) {
        if (auto left = countdown(*session->until, nowFrom(env_))) {
            auto* timer = new QLabel(qs(*left));
            timer->setToolTip("Time left to answer");
            timer->setObjectName("countdown");
            header->addWidget(timer, 0, Qt::AlignTop);
            // The deadline is kept next to its label so that tick() can rewrite the text each
            // second without rebuilding the card.
            countdowns_.emplace_back(timer, *session->until);
        }
    }
    column->addLayout(header);

    const auto code = session->code();
    if (cardShowsCode(kind, !code.empty())) column->addWidget(codeBox(code));

    // Serves purely as a lookup key in choices_ and is never dereferenced, so the handlers may
    // keep it after the session has ended.
    const auto* key = session.get();
    if (session->pending) {
        // With a single display there is nothing to pick between, so no boxes appear and the
        // initial choice stands.
        if (session->displays.size() >= 2) {
            column->addWidget(headline("Displays it can see"));
            for (const auto& display : session->displays) {
                auto* box = new QCheckBox(qs(displayLabel(display)));
                // Set before the signal is connected; the other way round, building the card would
                // itself count as a tick and ask for another redraw.
                box->setChecked(choice.selected.count(display.id) > 0);
                const auto id = display.id;
                connect(box, &QCheckBox::toggled, this, [this, key, id](bool on) {
                    auto found = choices_.find(key);
                    // The session may have ended and its entry been erased since the card was
                    // drawn; looking it up with [] instead would create a stray entry.
                    if (found == choices_.end()) return;
                    if (on) found->second.selected.insert(id);
                    else found->second.selected.erase(id);
                    // The redraw updates which buttons are enabled, as that depends on the
                    // selection. It waits for the next turn of the event loop because it replaces
                    // the very box that is emitting this signal.
                    QTimer::singleShot(0, this, [this] { refresh(); });
                });
                column->addWidget(box);
            }
        }
        auto* rememberRow = new QHBoxLayout;
        auto* rememberTexts = new QVBoxLayout;
        auto* remember = new QCheckBox("Remember this computer");
        remember->setChecked(choice.remember);
        connect(remember, &QCheckBox::toggled, this, [this, key](bool on) {
            // Needs no redraw, unlike the display boxes: no other widget on the card depends on
            // this value.
            if (auto found = choices_.find(key); found != choices_.end()) found->second.remember = on;
        });
        rememberTexts->addWidget(remember);
        rememberTexts->addWidget(secondaryLabel("It won\u2019t need to ask next time."));
        rememberRow->addLayout(rememberTexts, 1);
        column->addLayout(rememberRow);
    }

    auto* buttons = new QHBoxLayout;
    std::weak_ptr<desktop::DesktopSharing> weak = env_.model;
    for (const auto& entry : texts.buttons) {
        auto* button = pushButton(entry.label, entry.primary);
        // Unticking the last display disables the buttons marked needsDisplays, while the others
        // on the card stay usable.
        button->setEnabled(!entry.needsDisplays || !choice.selected.empty());
        const auto action = entry.action;
        // The handler keeps its own SessionPtr, so the session object outlives its place in the
        // model for as long as the card exists. A click can therefore reach a session that is
        // already over, and isCurrent() filters that out before any action.
        connect(button, &QPushButton::clicked, this, [this, weak, session, action, key] {
            auto model = weak.lock();
            if (!model || !model->isCurrent(session)) return;
            switch (action) {
                // Keeping control oneself and declining are the same answer to the model; only the
                // wording of the button differs.
                case CardButton::decline:
                case CardButton::keepControl:
                    return model->decline(session);
                case CardButton::stopSharing:
                    return model->end(session, "Sharing ended.");
                case CardButton::showScreen:
                    return model->openOffer(session);
                case CardButton::allowControl:
                case CardButton::allowViewing: {
                    const auto found = choices_.find(key);
                    if (found == choices_.end()) return;
                    // Taken by value, since a refresh() before the timer fires may erase the
                    // entry. The current-session test is repeated in the timer for the same
                    // reason: the session can end in between.
                    const auto chosen = found->second.selected;
                    const bool remember = found->second.remember;
                    const bool control = action == CardButton::allowControl;
                    // Answered after the click, with the choices as they were at the click.
                    QTimer::singleShot(0, this, [weak, session, control, chosen, remember] {
                        if (auto later = weak.lock(); later && later->isCurrent(session))
                            later->allow(session, control, chosen, remember, true);
                    });
                    return;
                }
            }
        });
        buttons->addWidget(button, 1);
    }
    column->addLayout(buttons);
    return card;
}

QWidget* DesktopAccessWindow::connectedRow(const SessionPtr& session) {
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(computerGlyph(session->name));
    auto* texts = new QVBoxLayout;
    texts->addWidget(headline(wording::givenName(session->name)));
    // Rich text is needed for the coloured dot. Only fixed words go into it; the peer's name has
    // its own plain label above.
    auto* status = new QLabel(QString("<span style=\"color:%1\">\u25CF</span> %2")
                                  .arg(session->control ? "#e08000" : "#30a030")
                                  .arg(session->control ? "Controlling this Mac" : "Viewing this Mac"));
    texts->addWidget(status);
    line->addLayout(texts, 1);
    std::weak_ptr<desktop::DesktopSharing> weak = env_.model;
    // Without control there is nothing to take back, so a session that only views gets just the
    // stop button.
    if (session->control) {
        auto* takeBack = pushButton("Take Back", false, Kind::quiet);
        takeBack->setToolTip("Take back the keyboard and pointer; it keeps viewing");
        connect(takeBack, &QPushButton::clicked, this, [weak, session] {
            if (auto model = weak.lock(); model && model->isCurrent(session)) model->takeBackControl(session);
        });
        line->addWidget(takeBack);
    }
    auto* stop = pushButton("Stop Sharing", false, Kind::destructive);
    stop->setStyleSheet("color: #c0392b;");
    connect(stop, &QPushButton::clicked, this, [weak, session] {
        if (auto model = weak.lock(); model && model->isCurrent(session)) model->end(session, "Sharing ended.");
    });
    line->addWidget(stop);
    return row;
}

// Updates the labels in place, which leaves the ticks, focus and scroll position of the cards
// alone. A card whose time runs out loses its timer here but stays until a refresh() finds its
// session changed.
void DesktopAccessWindow::tick() {
    const auto now = nowFrom(env_);
    for (auto& [label, until] : countdowns_) {
        // The QPointer turns null when its label is destroyed, so an entry that outlived its card
        // is skipped.
        if (!label) continue;
        const auto left = countdown(until, now);
        label->setVisible(left.has_value());
        if (left) label->setText(qs(*left));
    }
}

// ---- Share My Screen ----

ScreenOfferWindow::ScreenOfferWindow(ScreenOfferEnvironment environment, QWidget* parent)
    : QWidget(parent), env_(std::move(environment)) {
    setWindowTitle(title);
    // Only the width is fixed; refresh() fits the height to the page on show.
    setFixedWidth(468);
    pages_ = new QStackedLayout(this);

    // The form.
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(20);
    column->addWidget(headline("Share My Screen", 15));
    column->addWidget(secondaryLabel(
        "Show one of this Mac\u2019s displays on another computer running Quillmere. The offer works once, for two minutes."));
    auto* to = new QFrame;
    to->setFrameShape(QFrame::StyledPanel);
    auto* toRow = new QHBoxLayout(to);
    address_ = new QLineEdit;
    address_->setPlaceholderText("Computer name or IP address");
    address_->setFrame(false);
    toRow->addWidget(address_, 1);
    pick_ = new widgets::SymbolButton(QStringLiteral("\u25BE"), "Choose one of your computers");
    toRow->addWidget(pick_);
    connect(pick_, &QPushButton::clicked, this, [this] {
        // exec() blocks until the menu closes, so the menu can live on the stack and its actions
        // go with it. The names are asked for at each opening, and each action copies its own.
        QMenu menu(this);
        for (const auto& name : env_.linkedNames ? env_.linkedNames() : std::vector<std::string>{}) {
            auto* action = menu.addAction(QString::fromStdString(name));
            connect(action, &QAction::triggered, this, [this, name] { setAddress(name); });
        }
        menu.exec(pick_->mapToGlobal(QPoint(0, pick_->height())));
    });
    // Redraws on each edit to enable or disable the find button and to keep the name in the
    // finding title current.
    connect(address_, &QLineEdit::textChanged, this, [this] { refresh(); });
    // Return works even while the find button is disabled, so startOffer() has to make all its
    // checks itself.
    connect(address_, &QLineEdit::returnPressed, this, [this] { startOffer(); });
    column->addWidget(section("Send to", to));
    displayList_ = groupBox("displays");
    displayRows_ = new QVBoxLayout(displayList_);
    noDisplays_ = secondaryLabel("No displays to share. Check that Quillmere Host may record the screen.");
    auto* displayBox = new QWidget;
    auto* displayColumn = new QVBoxLayout(displayBox);
    displayColumn->setContentsMargins(0, 0, 0, 0);
    displayColumn->addWidget(displayList_);
    displayColumn->addWidget(noDisplays_);
    column->addWidget(section("Display", displayBox));
    paused_ = plainLabel("Sharing is paused. Resume it from the menu bar to offer your screen.");
    paused_->setStyleSheet("color: #e08000;");
    column->addWidget(paused_);
    find_ = pushButton("Find Computer", true);
    connect(find_, &QPushButton::clicked, this, [this] { startOffer(); });
    column->addWidget(find_);
    // Pages are known by the order in which they are added: form 0, finding 1, compare 2, waiting
    // 3, result 4. The pageOf table in refresh() depends on it.
    pages_->addWidget(form);

    const auto cancelButton = [this] {
        auto* button = pushButton("Cancel", false);
        button->setFixedWidth(120);
        connect(button, &QPushButton::clicked, this, [this] { cancel(); });
        return button;
    };
    // Builds the finding and waiting pages, which differ in their texts alone. The title label is
    // handed out through the pointer because refresh() sets its text later.
    const auto waitPage = [&](QLabel** titleLabel, const std::string& detail) {
        auto* page = new QWidget;
        auto* c = new QVBoxLayout(page);
        c->setContentsMargins(24, 24, 24, 24);
        c->setSpacing(20);
        auto* spinner = new QLabel(QStringLiteral("\u23F3"));
        spinner->setAlignment(Qt::AlignCenter);
        spinner->setMinimumHeight(56);
        c->addWidget(spinner);
        *titleLabel = headline("");
        (*titleLabel)->setAlignment(Qt::AlignCenter);
        c->addWidget(*titleLabel);
        auto* d = secondaryLabel(detail);
        d->setAlignment(Qt::AlignCenter);
        c->addWidget(d);
        c->addWidget(cancelButton(), 0, Qt::AlignCenter);
        c->addStretch(1);
        return page;
    };
    pages_->addWidget(waitPage(&findingTitle_, "Connecting to the computer you chose."));

    auto* compare = new QWidget;
    auto* compareColumn = new QVBoxLayout(compare);
    compareColumn->setContentsMargins(24, 24, 24, 24);
    compareColumn->setSpacing(20);
    compareColumn->addWidget(headline("Check the Code", 15));
    compareDetail_ = secondaryLabel("");
    compareColumn->addWidget(compareDetail_);
    code_ = codeBox("");
    compareColumn->addWidget(code_);
    auto* compareButtons = new QHBoxLayout;
    compareButtons->setSpacing(10);
    auto* compareCancel = pushButton("Cancel", false);
    connect(compareCancel, &QPushButton::clicked, this, [this] { cancel(); });
    auto* send = pushButton("Send Offer", true);
    // Takes back the default mark that pushButton() gives to a primary button, so that sending
    // stays a deliberate click after the codes are compared.
    send->setDefault(false);
    // The page does not move on here; that happens when a refresh() finds the offer marked as
    // sent.
    connect(send, &QPushButton::clicked, this, [this] { env_.model->sendOffer(); });
    compareButtons->addWidget(compareCancel, 1);
    compareButtons->addWidget(send, 1);
    compareColumn->addLayout(compareButtons);
    compareColumn->addStretch(1);
    pages_->addWidget(compare);

    pages_->addWidget(waitPage(&waitingTitle_, "Someone there needs to accept. The offer is withdrawn after two minutes."));

    auto* result = new QWidget;
    auto* resultColumn = new QVBoxLayout(result);
    resultColumn->setContentsMargins(24, 24, 24, 24);
    resultColumn->setSpacing(20);
    resultTitle_ = headline("", 15);
    resultColumn->addWidget(resultTitle_);
    resultDetail_ = secondaryLabel("");
    resultColumn->addWidget(resultDetail_);
    auto* resultButtons = new QHBoxLayout;
    resultButtons->setSpacing(10);
    done_ = pushButton("Done", true);
    connect(done_, &QPushButton::clicked, this, [this] { close(); });
    back_ = pushButton("Back", false);
    // Setting the flag is enough to return to the form. The address and the chosen display were
    // never cleared, so they can be corrected and sent again.
    connect(back_, &QPushButton::clicked, this, [this] {
        editing_ = true;
        refresh();
    });
    again_ = pushButton("Try Again", true);
    again_->setDefault(false);
    connect(again_, &QPushButton::clicked, this, [this] { startOffer(); });
    resultButtons->addWidget(done_, 1);
    resultButtons->addWidget(back_, 1);
    resultButtons->addWidget(again_, 1);
    resultColumn->addLayout(resultButtons);
    resultColumn->addStretch(1);
    pages_->addWidget(result);

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // The phase is worked out at the key press, not remembered. Escape cancels just while an offer
    // is under way; on the form and on the result it does nothing.
    connect(escape, &QShortcut::activated, this, [this] {
        const auto phase = offerPhase(env_.model->outgoing().has_value(), env_.model->offerSent(), editing_,
                                      env_.model->offerStatus());
        if (phase == OfferPhase::finding || phase == OfferPhase::compare || phase == OfferPhase::waiting) cancel();
    });
    privacy::excludedFromCapture(this);
    // Comes last, since refresh() writes to labels and buttons of all five pages and they must
    // exist by now.
    refresh();
}

ScreenOfferWindow::~ScreenOfferWindow() = default;

void ScreenOfferWindow::present() {
    // Without an offer under way the window opens on the form and not on the result of an earlier
    // one. A running offer keeps its step.
    if (!env_.model->outgoing()) editing_ = true;
    // Before refresh(), which reads sources_ and selected_ to choose between the list and the "no
    // displays" text and to enable the find button.
    loadSources();
    refresh();
    show();
    raise();
    activateWindow();
}

void ScreenOfferWindow::showEvent(QShowEvent* event) { QWidget::showEvent(event); }

// Setting a different text emits textChanged, which already leads to refresh(), so none is called
// here.
void ScreenOfferWindow::setAddress(const std::string& address) { address_->setText(qs(address)); }

// Asks for the displays anew and rebuilds the radio rows. A choice made earlier is kept; the first
// display is taken only when nothing was chosen yet, and an empty list leaves the choice as it is.
void ScreenOfferWindow::loadSources() {
    sources_ = env_.displays ? env_.displays() : std::vector<wire::DisplayInfo>{};
    if (!selected_ && !sources_.empty()) selected_ = sources_.front().id;
    // takeAt() hands over the layout item but not the widget in it, so each is disposed of
    // separately; deleting the item alone would leave the old row on the screen.
    while (auto* item = displayRows_->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (i > 0) displayRows_->addWidget(divider());
        const auto& display = sources_[i];
        auto* choice = new QRadioButton(qs(displayLabel(display)));
        choice->setChecked(selected_ == display.id);
        const auto id = display.id;
        connect(choice, &QRadioButton::toggled, this, [this, id](bool on) {
            // Switching from one display to another emits twice, off for the old button and on for
            // the new; only the second one carries the new choice.
            if (!on) return;
            selected_ = id;
            refresh();
        });
        displayRows_->addWidget(choice);
    }
}

// Shared by the Cancel buttons and Escape. It ends on the form, with the address and display as
// they were.
void ScreenOfferWindow::cancel() {
    env_.model->withdrawOffer("");
    editing_ = true;
    refresh();
}

// Reached from the find button, Return and Try Again. Each check that fails goes back to the form
// without a message, and the model is asked only after all have passed, so a failed check never
// leaves a half-started offer.
void ScreenOfferWindow::startOffer() {
    const auto address = address_->text().toStdString();
    const auto stop = [this] {
        editing_ = true;
        refresh();
    };
    if (trimmed(address).empty()) return stop();
    if (env_.sharingPaused && env_.sharingPaused()) return stop();
    const auto identity = env_.identity ? env_.identity() : std::nullopt;
    if (!identity) return stop();
    // Looked up again because selected_ may name a display that was missing when the list was last
    // loaded. The model also needs the whole DisplayInfo, not just the id.
    const auto display = std::find_if(sources_.begin(), sources_.end(),
                                      [&](const auto& d) { return selected_ && d.id == *selected_; });
    if (display == sources_.end()) return stop();
    const auto endpoint = offerEndpoint(address, env_.linkedAddress);
    if (!endpoint) return stop();
    // Cleared before the call, so that a refresh() made while offer() runs would already show the
    // step of the offer and not the form.
    editing_ = false;
    env_.model->offer(endpoint->host, endpoint->port, *identity, *display);
    refresh();
}

// Rewrites the texts of all pages, hidden ones included, and then picks the page; so no page can
// come up with the words of an earlier offer's state.
void ScreenOfferWindow::refresh() {
    auto& model = *env_.model;
    const auto phase = offerPhase(model.outgoing().has_value(), model.offerSent(), editing_, model.offerStatus());
    // Empty when no offer is out. The titles built from it are then on pages that are not meant to
    // show.
    const auto name = model.outgoing() ? model.outgoing()->name : std::string();
    const auto address = trimmed(address_->text().toStdString());
    const bool paused = env_.sharingPaused && env_.sharingPaused();
    pick_->setVisible(env_.linkedNames && !env_.linkedNames().empty());
    displayList_->setVisible(!sources_.empty());
    noDisplays_->setVisible(sources_.empty());
    paused_->setVisible(paused);
    find_->setEnabled(canFindComputer(address, selected_, paused));
    findingTitle_->setText(qs("Finding \u201C" + address + "\u201D"));
    compareDetail_->setText(
        qs("\u201C" + wording::givenName(name) + "\u201D should show this same code. Send the offer only if it does."));
    if (model.outgoing()) {
        // The code is tested before use, as the channel may not have one yet; the box stays blank
        // until then.
        const auto& code = model.outgoing()->channel->comparisonCode();
        code_->setText(code ? qs(code->description()) : QString());
    }
    waitingTitle_->setText(qs("Waiting for \u201C" + wording::givenName(name) + "\u201D"));
    const bool success = offerSucceeded(model.offerStatus());
    resultTitle_->setText(success ? "Screen Shared" : "Couldn\u2019t Share Your Screen");
    resultDetail_->setText(qs(model.offerStatus()));
    // Success leaves Done alone on the result page, while a failure swaps it for Back and Try
    // Again.
    done_->setVisible(success);
    back_->setVisible(!success);
    again_->setVisible(!success);
    // Indexed by the numeric value of OfferPhase: waiting is 1, and pageOf[1] is 3, the fourth
    // page added. A new phase, or a change in the order of either the enum or the pages, needs
    // this table changed too.
    static constexpr int pageOf[] = {2, 3, 0, 1, 4};  // compare, waiting, form, finding, result
    // Must come before the loop below, which compares each page with the current index.
    pages_->setCurrentIndex(pageOf[static_cast<int>(phase)]);
    // The window takes the height of the step it shows, not of the tallest one.
    for (int i = 0; i < pages_->count(); ++i)
        pages_->widget(i)->setSizePolicy(QSizePolicy::Preferred,
                                         i == pages_->currentIndex() ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    // A stacked layout leaves pages with an Ignored policy out of its size hint, so this shrinks
    // or grows the window to the current page.
    adjustSize();
    if (env_.redrawn) env_.redrawn(this);
}

}  // namespace qm::host::desktop_window
