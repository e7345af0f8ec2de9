#include "kit/hp/hp_modes.h"

namespace qm::hp {

namespace {
constexpr std::array<std::string_view, 11> stageNames{
    "connect", "securityTypes", "login", "prelude", "rekey", "records",
    "display", "clipboard", "mediaOffer", "mediaStream", "decode",
};
}  // namespace

std::optional<HPMode> modeFromRaw(std::int64_t raw) {
    if (raw < 0 || raw > 2) return std::nullopt;
    return static_cast<HPMode>(raw);
}

std::optional<HPMode> fallback(HPMode mode) {
    switch (mode) {
    case HPMode::media: return HPMode::framebuffer;
    case HPMode::framebuffer: return HPMode::classic;
    case HPMode::classic: break;
    }
    return std::nullopt;
}

std::string_view rawValue(HPStage stage) { return stageNames[static_cast<std::size_t>(stage)]; }

std::optional<HPStage> stageFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < stageNames.size(); ++i)
        if (stageNames[i] == raw) return static_cast<HPStage>(i);
    return std::nullopt;
}

std::optional<HPMode> HPLadder::handle(const Event& event) {
    if (event.kind == Event::Kind::succeeded) return mode;
    const auto next = fallback(mode);
    if (!next) return std::nullopt;
    mode = *next;
    history.push_back(mode);
    return mode;
}

}  // namespace qm::hp
