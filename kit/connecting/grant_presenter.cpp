/*
 * Offers the grants to the endpoints in turn and reports whether one was accepted. present walks
 * the grants and chooses the targets; exchange makes one attempt on a fresh channel and keeps
 * three results apart: accepted, refused and no answer. Only no answer moves a grant on to the
 * next endpoint; a refusal ends the search for that grant just as an acceptance does.
 */
#include "kit/connecting/grant_presenter.h"

#include <optional>

#include "kit/runtime/boot_clock.h"
#include "kit/channel/secure_channel.h"
#include "kit/wire/granted_mac.h"
#include "kit/wire/mesh_messages.h"
#include "kit/wire/session_messages.h"
#include "kit/wire/video_messages.h"

namespace qm::grants {

namespace {

using channel::BootClock;

// One exchange: the Mac's answer, or nothing when the attempt failed (no answer).
std::optional<bool> exchange(const std::string& grant, const reach::ConnectTarget& target,
                             const std::vector<std::uint8_t>& hostKey, const channel::DeviceIdentity& identity,
                             BootClock::time_point deadline, const reach::MultiPathConnector::Dial& dial) {
    // Opening the channel and waiting for the answer draw on the same deadline: with 10 seconds
    // allowed and 4 spent on opening, 6 are left. Once it has passed, this stays at zero.
    const auto remaining = [&] {
        return std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(deadline - BootClock::now()));
    };
    auto open = dial ? dial(target, identity) : channel::SecureChannel::connect(target.host, target.port, identity);
    auto opened = open->waitFor(remaining());
    if (!opened) {
        // The channel may open between the time limit and the cancel, so the second wait collects
        // it and its transport is shut down.
        open->cancel();
        opened = open->wait();  // the cancelled attempt ends at once
        if (*opened) (**opened)->transport()->cancel();
        return std::nullopt;
    }
    if (!*opened) return std::nullopt;
    const auto channel = std::move(**opened);
    // Shuts the transport on every way out from here, an accepted grant included. Declared after
    // channel, to which it holds a reference, so that it is destroyed first.
    struct Close {
        const std::shared_ptr<channel::SecureChannel>& channel;
        ~Close() { channel->transport()->cancel(); }
    } close{channel};

    // Nothing goes to a Mac that proves another key.
    if (channel->peerPublicKey() != hostKey) return std::nullopt;
    auto events = channel->events();
    channel->send(wire::msg::PresentGrant{grant});
    // Other events and messages are skipped without renewing the time limit.
    for (;;) {
        const auto event = events.nextFor(remaining());
        if (!event || !*event) return std::nullopt;  // time limit, or the channel ended without an answer
        const auto& message = (**event).message;
        if ((**event).kind != channel::ChannelEvent::Kind::control || !message) continue;
        // An acceptance for another id is still an answer, and counts as a refusal.
        if (const auto* accepted = message->as<wire::msg::InviteAccepted>())
            return accepted->id == GrantedMac::presentedID;
        if (message->is<wire::msg::Goodbye>()) return false;
    }
}

}  // namespace

bool GrantPresenter::present(const std::vector<std::string>& grants, const std::vector<reach::ConnectTarget>& endpoints,
                             const std::vector<std::uint8_t>& hostKey, const channel::DeviceIdentity& identity,
                             Seconds timeout, const reach::MultiPathConnector::Dial& dial) {
    // Changed in a copy; the caller's identity keeps its own flags.
    channel::DeviceIdentity admission = identity;
    admission.invitePairing = true;
    admission.healthProbe = false;

    bool accepted = false;
    std::vector<reach::ConnectTarget> targets = endpoints;
    const std::size_t count = std::min(grants.size(), GrantedMac::maxGrants);
    for (std::size_t g = 0; g < count; ++g) {
        for (const auto& target : targets) {
            // A new limit for each attempt: two grants and three silent endpoints can take six
            // times the timeout.
            const auto deadline = BootClock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
            const auto answer = exchange(grants[g], target, hostKey, admission, deadline, dial);
            if (!answer) continue;
            accepted = accepted || *answer;
            // Copied first because target refers into the list being replaced. The break must
            // follow, as the loop's iterators are no longer valid.
            const reach::ConnectTarget answered = target;
            targets = {answered};
            break;
        }
    }
    return accepted;
}

}  // namespace qm::grants
