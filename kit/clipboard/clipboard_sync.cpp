#include "kit/clipboard/clipboard_sync.h"

namespace qm::clipboard {

std::optional<std::string> ClipboardSync::take(const std::string& text) {
    if (text.empty() || text.size() > maxLength) return std::nullopt;  // std::string counts UTF-8 bytes
    if (lastSeen_ && *lastSeen_ == text) return std::nullopt;
    lastSeen_ = text;
    return text;
}

std::optional<std::string> ClipboardSync::localChanged(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return take(*text);
}

std::optional<std::string> ClipboardSync::remoteChanged(const std::string& text) { return take(text); }

}  // namespace qm::clipboard
