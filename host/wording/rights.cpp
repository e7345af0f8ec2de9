#include "host/wording/rights.h"

#include <array>

namespace qm::host::wording {

namespace {

using P = wire::DevicePermissions;
constexpr std::array<Right, 7> rightTable{{
    {"See the screen", "Screen", &P::screen, &P::setScreen},
    {"Hear the sound", "Sound", &P::audio, &P::setAudio},
    {"Control the mouse and keyboard", "Mouse and keyboard", &P::control, &P::setControl},
    {"Share the clipboard", "Clipboard", &P::clipboard, &P::setClipboard},
    {"Send and receive files", "Files", &P::files, &P::setFiles},
    {"Use the private network", "Private network", &P::privateNetwork, &P::setPrivateNetwork},
    {"Open a console", "Console", &P::console, &P::setConsole},
}};

}  // namespace

std::span<const Right> rights() { return rightTable; }

std::string rightNouns(const wire::DevicePermissions& permissions, bool given, std::string_view separator) {
    std::string out;
    for (const auto& right : rightTable) {
        if ((permissions.*right.get)() != given) continue;
        if (!out.empty()) out += separator;
        out += right.noun;
    }
    return out;
}

}  // namespace qm::host::wording
