// The desktop viewer's readers of outside input: a typed computer name or address, the stored
// pins (the settings file's text), and the canvas's keys and committed text with any keycode.
#include "host/viewer/engine/canvas_input.h"
#include "host/viewer/engine/desktop_viewer.h"
#include "host/viewer/engine/viewer_pages.h"
#include "platform/settings/settings_store.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Reports that control is allowed, so the canvas does not stop at a refusal, and that physical
// keys are off; what the canvas sends is dropped.
struct NullGate final : qm::host::viewer::InputGate {
    bool canControl() const override { return true; }
    bool physicalKeys() const override { return false; }
    void send(const qm::wire::WireMessage&) override {}
    void sendDirect(const qm::wire::WireMessage&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // The first byte modulo 3 picks the reader and is not part of the text: 7 gives 1, the
    // settings text.
    switch (data[0] % 3) {
    case 0: {
        const qm::host::viewer::LinkedLookup linked = [](const std::string& name) -> std::optional<qm::host::viewer::LinkedComputer> {
            if (name == "studio") return qm::host::viewer::LinkedComputer{"Studio", {1, 2}, "10.77.1.3"};
            return std::nullopt;
        };
        if (auto target = qm::host::viewer::typedTarget(text, linked)) (void)target->id();
        break;
    }
    case 1: {
        auto values = qm::settings::SettingsStore::decode(text);
        if (!values) break;
        const auto found = values->find("desktopViewerPins");
        // Settings without the entry are a case of their own, passed as null, so the reader must
        // cope with a null value as well as a malformed one.
        auto pins = qm::host::viewer::ViewerPins::fromValue(found == values->end() ? nullptr : &found->second);
        (void)pins.byEndpoint.size();
        break;
    }
    case 2: {
        NullGate gate;
        qm::host::viewer::CanvasInput canvas(gate);
        // A press takes three bytes, and a tail of one or two is left over. The text starts at the
        // third byte and runs 1 to 4 bytes, so it may overlap the next press; substr cuts it at
        // the end. A first byte of 0x43 gives four bytes of text (0x43 & 3 is 3, plus 1) and,
        // through bit 0x40, also sets marked text.
        for (std::size_t i = 0; i + 2 < text.size(); i += 3) {
            const qm::host::viewer::KeyPress key{static_cast<std::uint8_t>(text[i]),
                                                 qm::wire::KeyModifiers(static_cast<std::uint8_t>(text[i + 1])),
                                                 std::string(text.substr(i + 2, 1 + (text[i] & 3)))};
            if (text[i + 1] & 0x80) canvas.keyUp(key);
            else canvas.keyDown(key);
            if (text[i] & 0x40) canvas.setMarked(std::string(text.substr(i, 2)));
        }
        (void)qm::host::viewer::isSpecialKeyText(text);
        break;
    }
    }
    return 0;
}
