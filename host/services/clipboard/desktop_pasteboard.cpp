#include "host/services/clipboard/desktop_pasteboard.h"

#include "platform/desktop_backend/desktop_clipboard.h"

namespace qm::host::clipboard {

namespace {

class DesktopPasteboard final : public Pasteboard {
public:
    explicit DesktopPasteboard(std::shared_ptr<platform_desktop::DesktopClipboard> clipboard)
        : clipboard_(std::move(clipboard)) {}

    std::int64_t changeCount() const override { return clipboard_->changeCount(); }
    std::vector<std::string> types() const override { return clipboard_->types(); }
    std::optional<std::string> text() const override { return clipboard_->text(); }
    void write(const std::string& text) override { clipboard_->write(text); }

private:
    std::shared_ptr<platform_desktop::DesktopClipboard> clipboard_;
};

}  // namespace

std::unique_ptr<Pasteboard> makeDesktopPasteboard(std::shared_ptr<platform_desktop::DesktopClipboard> clipboard) {
    return std::make_unique<DesktopPasteboard>(std::move(clipboard));
}

}  // namespace qm::host::clipboard
