// The screen casts the bare Wayland pipeline reads, each of its own, beside the host's: mutter's
// org.gnome.Mutter.ScreenCast asked directly on the session bus (no dialog), or the desktop
// portal's ScreenCast (its dialog answered by the caller while `open` waits). Each lives until
// the value goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qm::bench {

class ScreenCast {
public:
    virtual ~ScreenCast() = default;
    virtual std::uint32_t node() const = 0;
    // A PipeWire remote for the node, the caller's to own; -1: the session's own socket serves.
    virtual int takeRemote() = 0;
};

struct CastResult {
    std::unique_ptr<ScreenCast> cast;
    std::string problem;
};

// The first monitor, the pointer left out.
CastResult openMutterCast(const std::string& busAddress, std::chrono::milliseconds limit);
// The same through the portal; `answer` is called while the portal waits for its dialog to be
// answered, and returns whether it was.
CastResult openPortalCast(const std::string& busAddress, const std::function<bool()>& answer);

}  // namespace qm::bench
