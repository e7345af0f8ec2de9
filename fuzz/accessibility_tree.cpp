// What other applications show in the accessibility tree, as the menu reader and the prompt
// watcher read it: a tree built from the input (roles, names, key bindings, states, boxes) is
// read for menus and dialogs, and a command and a dialog button are pressed. The first byte 0
// instead hands the rest to the key binding reader alone. Entries keep their paths and positions
// in step and at most five levels deep; prompts keep their limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/services/accessibility/menu_reader.h"
#include "host/services/accessibility/prompt_watcher.h"
#include "tests/host/services/accessibility/fake_tree.h"

namespace {

using qm::test::FakeElement;

constexpr const char* roles[] = {"menu bar", "menu",  "menu item", "popup menu",    "push button", "dialog", "alert",
                                 "label",    "text",  "entry",     "password text", "frame",       "filler", "separator"};

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    int nodes = 0;
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string text() {
        const std::size_t wanted = byte() % 24;
        const std::size_t n = std::min(wanted, size - std::min(size, at));
        std::string out(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return out;
    }
    std::shared_ptr<FakeElement> element(int depth, const std::shared_ptr<FakeElement*>& focus) {
        auto e = FakeElement::make(roles[byte() % std::size(roles)], text());
        const auto flags = byte();
        e->flags.enabled = !(flags & 1);
        e->flags.editable = flags & 2;
        e->flags.modal = flags & 4;
        e->flags.isDefault = flags & 8;
        e->acceptsText = !(flags & 16);
        e->acceptsFocus = !(flags & 32);
        if (flags & 64) e->binding = text();
        if (flags & 128) e->where = qm::platform_accessibility::ElementBox{byte(), byte(), 10, 10};
        e->focus = focus;
        const int children = depth < 9 ? byte() % 6 : 0;
        for (int i = 0; i < children && ++nodes < 500 && at < size; ++i) e->kids.push_back(element(depth + 1, focus));
        return e;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::host;
    if (size > 0 && data[0] == 0) {
        const std::string_view binding(reinterpret_cast<const char*>(data + 1), size - 1);
        if (auto shown = MenuReader::shortcutText(binding); shown && shown->empty()) std::abort();
        return 0;
    }
    Reader reader{data, size};
    qm::test::FakeTree tree;
    auto focus = std::make_shared<FakeElement*>(nullptr);
    for (int app = 0; app < 3 && reader.at < size; ++app) {
        const std::int64_t pid = app + 1;
        tree.apps.push_back({pid, reader.text(), reader.element(0, focus)});
    }
    MenuReader menus(&tree, [] { return qm::runtime::ContinuousTime{}; });
    for (std::int64_t pid = 1; pid <= 3; ++pid) {
        auto read = menus.menu(pid);
        const auto* entries = std::get_if<std::vector<qm::files::MenuEntry>>(&read);
        if (!entries) continue;
        for (const auto& entry : *entries) {
            if (entry.path.size() != entry.indexPath.size() || entry.path.empty() || entry.path.size() > 5) std::abort();
            if (entry.shortcut && entry.shortcut->empty()) std::abort();
        }
        if (!entries->empty()) (void)menus.perform(pid, entries->back().path, entries->back().indexPath);
    }
    PromptWatcher prompts(&tree, 3, [](const std::string&) { return true; });
    prompts.scan();
    for (const auto& prompt : prompts.last()) {
        if (prompt.buttons.empty() || prompt.buttons.size() > PromptWatcher::maxButtons ||
            prompt.fields.size() > PromptWatcher::maxFields)
            std::abort();
        if (prompt.message.size() > 4 * PromptWatcher::maxMessageCharacters) std::abort();
    }
    if (!prompts.last().empty()) {
        const auto first = prompts.last().front();
        (void)prompts.answer(first.id, first.buttons.back(), {"value", "", "other"});
    }
    return 0;
}
