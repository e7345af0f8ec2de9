/*
 * Turns the desktop backend into a set of optional functions and keeps the last reading of the two
 * grants. An empty function means that the step does not exist on this desktop, so each call tests
 * it first. Only the two grants are cached, until refresh(); refusals, failures and open dialogs
 * are asked of the backend each time.
 */
#include "host/shell/app/permissions.h"

#include "platform/desktop_backend/desktop_backend.h"

namespace qm::host::app {

Permissions::Probe Permissions::of(std::shared_ptr<platform_desktop::DesktopBackend> desktop) {
    using platform_desktop::Consent;
    using State = platform_desktop::Permission::State;
    Probe probe;
    probe.screenRecording = [desktop] { return desktop->screenPermission().granted(); };
    probe.accessibility = [desktop] { return desktop->inputPermission().granted(); };
    probe.wayland = desktop->kind() == platform_desktop::SessionKind::wayland;
    // Builds a question that reads the permission afresh and gives its detail only in the wanted
    // state. With `failed` wanted, a refused permission gives nothing, and a failed one gives its
    // detail even if that text is empty.
    const auto when = [](State wanted, auto read) {
        return [wanted, read]() -> std::optional<std::string> {
            const auto permission = read();
            if (permission.state != wanted) return std::nullopt;
            return permission.detail;
        };
    };
    const auto screen = [desktop] { return desktop->screenPermission(); };
    const auto input = [desktop] { return desktop->inputPermission(); };
    probe.screenFailure = when(State::failed, screen);
    probe.accessibilityFailure = when(State::failed, input);
    probe.screenUnavailable = when(State::unavailable, screen);
    probe.accessibilityUnavailable = when(State::unavailable, input);
    probe.stoppedAtDesktop = [desktop] { return desktop->stoppedAtDesktop(); };
    probe.allowAgain = [desktop] { desktop->allowAgainAfterStop(); };
    const auto consent = desktop->consent();
    // The early returns sort the desktops: `none` leaves with no way to ask, `hostGrant` gains
    // asking and withdrawing, and `systemDialog` gains asking and the dialog questions but no
    // withdrawing. grantedHere() and withdrawable() read their answers from which functions are
    // set.
    if (consent == Consent::none) return probe;
    if (consent == Consent::hostGrant) {
        probe.withdrawScreenRecording = [desktop] { desktop->withdrawScreenPermission(); };
        probe.withdrawAccessibility = [desktop] { desktop->withdrawInputPermission(); };
    }
    probe.askScreenRecording = [desktop] { desktop->askScreenPermission(); };
    probe.askAccessibility = [desktop] { desktop->askInputPermission(); };
    probe.screenRefused = [desktop] { return desktop->screenPermission().state == State::refused; };
    probe.accessibilityRefused = [desktop] { return desktop->inputPermission().state == State::refused; };
    if (consent != Consent::systemDialog) return probe;
    probe.systemDialogs = true;
    probe.screenDialogOpen = [desktop] { return desktop->screenPermission().state == State::asking; };
    probe.accessibilityDialogOpen = [desktop] { return desktop->inputPermission().state == State::asking; };
    return probe;
}

void Permissions::askScreenRecording() const {
    if (probe_.askScreenRecording) probe_.askScreenRecording();
}

void Permissions::askAccessibility() const {
    if (probe_.askAccessibility) probe_.askAccessibility();
}

void Permissions::withdrawScreenRecording() const {
    if (probe_.withdrawScreenRecording) probe_.withdrawScreenRecording();
}

void Permissions::withdrawAccessibility() const {
    if (probe_.withdrawAccessibility) probe_.withdrawAccessibility();
}

void Permissions::allowAgain() const {
    if (probe_.allowAgain) probe_.allowAgain();
}

Permissions::Permissions(Probe probe) : probe_(std::move(probe)) {
    screenRecording_ = probe_.screenRecording && probe_.screenRecording();
    accessibility_ = probe_.accessibility && probe_.accessibility();
}

void Permissions::refresh() {
    const bool screen = probe_.screenRecording && probe_.screenRecording();
    if (screen != screenRecording_) {
        // Stored before the observer runs, so an observer that calls screenRecording() gets the
        // new value. The other grant is read only after this observer has returned.
        screenRecording_ = screen;
        if (screenObserver_) screenObserver_();
    }
    const bool control = probe_.accessibility && probe_.accessibility();
    if (control != accessibility_) {
        accessibility_ = control;
        if (accessibilityObserver_) accessibilityObserver_();
    }
}

}  // namespace qm::host::app
