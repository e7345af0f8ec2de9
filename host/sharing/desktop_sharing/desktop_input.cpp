// A viewing computer's input: what its controlling session sends goes down the host's one input
// road (the phones' too) under the viewing computer's policy; what a session holds is let go
// through the same road.
#include "host/sharing/desktop_sharing/desktop_sharing.h"

#include "kit/channel/secure_channel.h"
#include "kit/input/input_policy.h"

#include <algorithm>

namespace qm::host::desktop {

bool acceptsRemoteInput(const wire::WireMessage& message) {
    return !input::InputPolicy::of(input::InputSender::viewingComputer).check(message);
}

void DesktopSharing::releaseInput(const SessionPtr& session) {
    if (env_.input.release) env_.input.release(session->channel);
}

void DesktopSharing::releaseAllInput() {
    for (const auto& s : sessions_) releaseInput(s);
}

void DesktopSharing::remoteInput(const SessionPtr& session, const wire::WireMessage& message) {
    if (!env_.input.take) return;
    // Nobody answers a question on this screen from afar.
    const bool asking = std::any_of(sessions_.begin(), sessions_.end(), [](const auto& s) { return s->isAsking(); });
    const bool mayControl = session->control && !asking && env_.accessibilityTrusted && env_.accessibilityTrusted();
    const bool streaming = env_.video.isStreaming && env_.video.isStreaming(session->channel);
    env_.input.take(session->channel, message, mayControl, streaming);
}

}  // namespace qm::host::desktop
