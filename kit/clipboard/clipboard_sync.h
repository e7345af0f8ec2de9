// What crosses between this computer's clipboard and a device: the last text seen in either
// direction, so a text that arrived from the device is not sent back when it then shows up on the
// clipboard, and the other way round; and the size limit (1,000,000 UTF-8 bytes) beyond which
// nothing is shared. A plain value; its owner says which thread uses it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qm::clipboard {

class ClipboardSync {
public:
    static constexpr std::size_t maxLength = 1'000'000;

    // The clipboard's text changed here (none: it holds no text); the text to send, if any.
    std::optional<std::string> localChanged(const std::optional<std::string>& text);
    // A device sent a text; the text to put on the clipboard, if any.
    std::optional<std::string> remoteChanged(const std::string& text);

    const std::optional<std::string>& lastSeen() const { return lastSeen_; }

private:
    std::optional<std::string> take(const std::string& text);
    std::optional<std::string> lastSeen_;
};

}  // namespace qm::clipboard
