// The clipboard shared with devices: one watcher of this computer's clipboard (the desktop
// backend's own, which follows whatever application has the focus, where it has one; else Qt's,
// with a window system), polling from a session's start until the last device leaves; new local
// text goes to every device with the clipboard permission, and a device's `clipboard` text (the
// dispatcher checked the permission) is put on the clipboard. "shareClipboard" false turns both
// directions off; it is read once, when the host starts.
#include "host/wiring/host_services.h"

#include "host/services/clipboard/clipboard_watcher.h"
#include "host/services/clipboard/desktop_pasteboard.h"
#include "host/services/clipboard/qt_clipboard.h"
#include "host/server/sessions/host_server.h"
#include "kit/wire/state_messages.h"
#include "kit/wire/wire_message.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/settings/settings_store.h"

namespace qm::host::services {

namespace {

struct ClipboardService {
    std::unique_ptr<clipboard::Pasteboard> pasteboard;
    std::unique_ptr<clipboard::ClipboardWatcher> watcher;
    ~ClipboardService() { watcher.reset(); }
};

}  // namespace

void installClipboard(HostServices& services) {
    auto desktopClipboard = services.desktop().clipboard();
    if (!desktopClipboard && !clipboard::guiAvailable()) {
        services.log("clipboard: no window system here; the clipboard is not shared");
        return;
    }
    auto& service = services.keep(std::make_shared<ClipboardService>());
    const auto* settings = services.environment().settings;
    const bool enabled = !settings || settings->boolean("shareClipboard").value_or(true);
    service.pasteboard = desktopClipboard ? clipboard::makeDesktopPasteboard(std::move(desktopClipboard))
                                          : clipboard::makeQtPasteboard();
    service.watcher = std::make_unique<clipboard::ClipboardWatcher>(*service.pasteboard, clipboard::makeQtTicker(), enabled);
    service.watcher->onLocalCopy = [&services](const std::string& text) {
        if (services.attached()) services.server().broadcastClipboard(text);
    };
    auto& hooks = services.hookSet();
    HostServices::chain(hooks.sessionStarted, [&service](const Channel&) { service.watcher->start(); });
    HostServices::chain(hooks.lastSessionEnded, [&service] { service.watcher->stop(); });
    services.handle("clipboard", [&service](const wire::WireMessage& message, const Channel&) {
        if (const auto* m = message.as<wire::msg::Clipboard>()) service.watcher->applyRemote(m->text);
    });
}

}  // namespace qm::host::services
