// What the end-to-end tests of a desktop ask of the scripted phone and the host driver: the next
// capture status the phone hears, its next key frame, and the driver's desktop permissions
// ("screen granted input notAsked").
#pragma once

#include "tests/host/server/sessions/host_e2e_fixture.h"

namespace qm::test {

inline std::string nextCaptureStatus(Phone& phone, std::chrono::milliseconds limit = 20s) {
    auto status = phone.await("received", "captureStatus", limit);
    return status ? (*status)["message"]["captureStatus"]["_0"].get<std::string>() : "(none)";
}

inline std::optional<json> nextKeyframe(Phone& phone, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto video = phone.await("video", "", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  until - std::chrono::steady_clock::now()));
        if (!video) return std::nullopt;
        if (video->value("keyframe", false)) return video;
    }
    return std::nullopt;
}

inline std::string desktopPermissionsOf(LineProcess& driver) {
    driver.writeLine("desktop-permissions");
    auto line = driver.waitForText("driver: desktop-permissions");
    return line ? line->substr(line->find("screen")) : "(none)";
}

}  // namespace qm::test
