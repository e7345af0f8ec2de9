// The remote-control deck's stored JSON: macros, shortcut commands and buttons, snippets, themes
// and terminal keys. Whatever decodes must encode and decode back to the same JSON, and the
// functions that read a decoded value (summaries, chords, taps) must take any of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kit/console/terminal_keys.h"
#include "kit/input/deck_theme.h"
#include "kit/input/shortcut_catalog.h"
#include "kit/input/snippet.h"
#include "kit/wire/wire_message.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

template <class T>
const T* roundTrip(qm::coding::ByteView text, std::optional<T>& keep) {
    auto value = qm::coding::decode<T>(text);
    if (!value) return nullptr;
    const auto written = qm::coding::encode(*value);
    check(written.has_value());
    const auto again = qm::coding::decode<T>(*written);
    check(again.has_value());
    check(qm::coding::encode(*again).value() == *written);
    keep = std::move(*value);
    return &*keep;
}

void use(const qm::input::ShortcutCommand& command) {
    (void)command.needsHost();
    (void)command.tapMessages();
    (void)command.chord(qm::input::HostPlatform::mac);
    (void)command.chord(qm::input::HostPlatform::windows);
    if (const auto* macro = std::get_if<qm::input::MacroCase>(&command.value))
        for (const auto& step : macro->steps) (void)step.summary();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::input;
    const qm::coding::ByteView text(data, size);

    std::optional<std::vector<MacroStep>> macro;
    if (const auto* steps = roundTrip(text, macro))
        for (const auto& step : *steps) (void)step.summary();
    std::optional<ShortcutCommand> command;
    if (const auto* c = roundTrip(text, command)) use(*c);
    std::optional<std::vector<ShortcutButton>> buttons;
    if (const auto* list = roundTrip(text, buttons)) {
        for (const auto& b : *list) use(b.command);
        (void)ShortcutCatalog::adapted(*list, true, HostPlatform::windows);
        (void)ShortcutCatalog::adapted(*list, false, HostPlatform::mac);
    }
    std::optional<Snippet> snippet;
    if (const auto* s = roundTrip(text, snippet)) check(!s->hidden || !s->text);
    std::optional<Theme> theme;
    roundTrip(text, theme);
    std::optional<qm::console::TerminalKey> key;
    roundTrip(text, key);
    return 0;
}
