// The desktop's clipboard through the compositor's clipboard control (wlr-data-control, offered
// by wlroots compositors and by KWin): read and set whatever application has the focus, which a
// Wayland window may do only while it has it. The clipboard here is the CLIPBOARD selection of
// the compositor's seat; text goes as UTF-8.
//
// Thread-safe; the selection's events arrive on the connection's thread. Reading waits (at most a
// second) for the selection's owner to write, on the caller's thread: never call it on the
// connection's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform_wayland {

class Connection;

class DataControlClipboard {
public:
    // Nothing, with the reason, when the compositor offers no clipboard control to us.
    static std::shared_ptr<DataControlClipboard> make(std::shared_ptr<Connection> connection, std::string* problem);
    ~DataControlClipboard();
    DataControlClipboard(const DataControlClipboard&) = delete;
    DataControlClipboard& operator=(const DataControlClipboard&) = delete;

    // Rises with every new selection, ours included.
    std::int64_t changeCount() const;
    // The types the selection is offered in.
    std::vector<std::string> types() const;
    // The selection as text; nothing when it holds none (or its owner did not write within a
    // second). At most `limit` bytes are read.
    std::optional<std::string> text(std::size_t limit = 1'000'001) const;
    // Makes `text` the selection (as UTF-8 text in the usual types), this client its owner; back
    // once the compositor holds it.
    void write(const std::string& text);
    // Called on the connection's thread after each new selection; set once, before use.
    void onChange(std::function<void()> changed);

    struct Impl;

private:
    explicit DataControlClipboard(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::platform_wayland
