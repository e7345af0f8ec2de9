// The first-run setup window ("Quillmere Setup"): the numbered steps with their buttons, the
// access a new phone gets, the login switch and the footer button that marks setup complete
// only when every step is done. Its state lives as long as the window. Main thread only.
#pragma once

#include "host/shell/app/app_windows.h"
#include "host/shell/settings/setup_steps.h"
#include "kit/channel/trusted_peer.h"
#include "kit/wire/pairing_records.h"
#include "kit/wire/permissions.h"

#include <QDialog>

#include <optional>
#include <string>

class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace qm::host::app {

class SetupWindow : public QDialog {
public:
    explicit SetupWindow(WindowContext context);

    void refresh();

private:
    // What the steps show, read now; and the same as a text that changes when any of it does.
    views::SetupFacts facts() const;
    std::string factsKey(const views::SetupFacts& facts) const;
    void build();
    // The parts build() puts together, top to bottom.
    void addHeader(QVBoxLayout* layout);
    void addStep(QVBoxLayout* list, const views::SetupStep& step, bool first);
    void addStepButtons(QHBoxLayout* row, const views::SetupStep& step);
    void addAccess(QVBoxLayout* layout);
    void addChoices(QVBoxLayout* layout, const views::SetupFacts& facts);
    void addFooter(const views::SetupFacts& facts);
    void finish();
    void showPairingCode();
    void addPairingCode(QVBoxLayout* layout);
    // As tall as its content, at most as tall as the screen leaves room for: the steps scroll,
    // the footer stays, and a pairing code on show is scrolled fully into view with its Cancel button.
    void fitToScreen();
    // Whole minutes the pairing code on show has left (0: no longer outstanding; -1: none shown).
    int inviteMinutesLeft() const;

    WindowContext context_;
    QWidget* content_ = nullptr;
    QWidget* footer_ = nullptr;
    QWidget* pairingCode_ = nullptr;
    QWidget* pairingCancel_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* outer_ = nullptr;
    wire::DevicePermissions invitePermissions_;
    channel::AccessDuration duration_ = channel::AccessDuration::never;
    std::string inviteFailure_;  // why no pairing code could be made; empty: it was
    // The pairing code on show: gone once a phone redeemed it, it expired or it was cancelled.
    std::optional<pairing::PairingInvite> invite_;
    std::optional<std::string> moveError_;
    std::optional<std::string> loginError_;
    std::string lastKey_;
};

}  // namespace qm::host::app
