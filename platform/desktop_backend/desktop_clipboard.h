// The desktop's clipboard (its CLIPBOARD selection) followed whatever application has the focus,
// where the window system lets a program do so: mutter's remote-desktop clipboard on GNOME,
// wlroots' clipboard control. Text only, as UTF-8. Where a backend has none, the host keeps Qt's
// clipboard, which a Wayland desktop lets follow only while the host has the focus.
//
// Thread-safe; `text` may wait (at most a second) for the selection's owner to write, so it is
// not called on a thread the owner's answer needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform_desktop {

class DesktopClipboard {
public:
    virtual ~DesktopClipboard() = default;
    // Rises with every new content of the clipboard, ours included.
    virtual std::int64_t changeCount() const = 0;
    // The formats (MIME types) the content is offered in; a password manager marks what it
    // conceals by one of them.
    virtual std::vector<std::string> types() const = 0;
    // The content as text; nothing when it holds none (or its owner did not give it in time).
    virtual std::optional<std::string> text() = 0;
    // Makes `text` the clipboard's content, offered as UTF-8 text.
    virtual void write(const std::string& text) = 0;
};

}  // namespace qm::platform_desktop
