// Video control, keep-alive and round-trip probes, display thumbnails, trackpad settings, code
// confirmation, health answers and the end of a session. Plain values; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "kit/wire/scroll_phase.h"
#include "kit/wire/kind_macros.h"
#include "kit/wire/screen_types.h"

namespace qm::wire::msg {

QM_WIRE_EMPTY_KIND(DesktopReleaseInput, "desktopReleaseInput");
QM_WIRE_EMPTY_KIND(ListSources, "listSources");
QM_WIRE_EMPTY_KIND(PairingConfirmed, "pairingConfirmed");
QM_WIRE_EMPTY_KIND(RequestKeyframe, "requestKeyframe");
QM_WIRE_SINGLE_KIND(TrackpadGesturesMessage, "trackpadGestures", input::TrackpadGestures, gestures);
QM_WIRE_SINGLE_KIND(SetVideoPaused, "setVideoPaused", bool, paused);
QM_WIRE_SINGLE_KIND(SetCursorVisible, "setCursorVisible", bool, visible);
QM_WIRE_SINGLE_KIND(WatchThumbnails, "watchThumbnails", bool, watch);
QM_WIRE_SINGLE_KIND_LOGGED(Thumbnails, "thumbnails", std::vector<SourceThumbnail>, thumbnails);
QM_WIRE_SINGLE_KIND(Ping, "ping", std::uint64_t, value);
QM_WIRE_SINGLE_KIND(Pong, "pong", std::uint64_t, value);

struct HealthStatus {
    bool local = false;
    bool captureAllowed = false;
    QM_WIRE_KIND_HEAD(HealthStatus, "healthStatus")
    static constexpr auto codingFields() {
        using Self = HealthStatus;
        return coding::fieldList(QM_FIELD("local", local), QM_FIELD("captureAllowed", captureAllowed));
    }
};

QM_WIRE_EMPTY_KIND(SessionEndedByOwner, "sessionEndedByOwner");
QM_WIRE_EMPTY_KIND(Goodbye, "goodbye");

}  // namespace qm::wire::msg
