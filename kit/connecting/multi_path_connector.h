// Connecting to a Mac over every way known to reach it: attempts start one after another at a
// fixed spacing (the stagger), each under its own time limit, and the first secure channel whose
// peer proves the expected key wins; every other attempt is cancelled and any channel it still
// delivers is closed. When nothing connects, the failure lists one entry per failed attempt in
// the order the attempts ended, in the words ConnectionDiagnosis reads.
//
// A run works on the channel runtime; its handle may be waited on or cancelled from any thread
// except the runtime's own (the blocking waits), and its outcome handler runs exactly once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/channel/channel_event.h"
#include "kit/channel/device_identity.h"
#include "kit/coding/expected.h"
#include "kit/wire/reach_types.h"

namespace qm::channel {
class SecureChannel;
class OpenAttempt;
}  // namespace qm::channel

namespace qm::reach {

// A host and TCP port to connect to; equal when both are equal.
struct ConnectTarget {
    std::string host;
    std::uint16_t port = 0;
    // "host:port", an IPv6 literal in brackets.
    std::string text() const;
    static ConnectTarget of(const ReachableEndpoint& endpoint) { return {endpoint.host, endpoint.port}; }
    friend bool operator==(const ConnectTarget&, const ConnectTarget&) = default;
};

// The caller cancelled the run.
struct ConnectCancelled {
    friend bool operator==(ConnectCancelled, ConnectCancelled) { return true; }
};
using ConnectFailure = std::variant<ConnectError, ConnectCancelled>;
using ConnectOutcome = Expected<std::shared_ptr<channel::SecureChannel>, ConnectFailure>;

// A running connect. Cancelling ends every attempt; the outcome is then ConnectCancelled and no
// channel stays open.
class ConnectRun {
public:
    struct State;
    explicit ConnectRun(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void cancel();
    ConnectOutcome wait();
    std::optional<ConnectOutcome> waitFor(std::chrono::nanoseconds timeout);
    // Runs `handler` once with the outcome: at once when it is known, else on the runtime.
    void onDone(std::function<void(ConnectOutcome)> handler);

private:
    std::shared_ptr<State> state_;
};

class MultiPathConnector {
public:
    using Seconds = std::chrono::duration<double>;
    // Opens one secure channel to a target; SecureChannel::connect over TCP unless replaced.
    using Dial = std::function<std::shared_ptr<channel::OpenAttempt>(const ConnectTarget&, const channel::DeviceIdentity&)>;

    struct Options {
        // The Mac's signing key; absent accepts whichever peer completes the handshake.
        std::optional<std::vector<std::uint8_t>> expectedKey;
        Seconds stagger{0.25};
        Seconds perAttemptTimeout{4.0};
        Dial dial;  // empty: TCP
    };

    // The race over `targets` in list order; equal targets each get their own attempt. An empty
    // list fails at once with no entry.
    static std::shared_ptr<ConnectRun> connect(std::vector<ConnectTarget> targets, channel::DeviceIdentity identity,
                                               Options options);
    // The same race, and beside it a second one over the targets that `refreshing` (called on a
    // thread of its own) adds to the list; the first channel of either wins. When both fail,
    // their entries are combined, those of the race that failed first coming first.
    static std::shared_ptr<ConnectRun> connect(std::vector<ConnectTarget> targets,
                                               std::function<std::vector<ConnectTarget>()> refreshing,
                                               channel::DeviceIdentity identity, Options options);

    // The entry words for a failed attempt's error. The phrases "refused", "no answer" and
    // "network unreachable" are what diagnosis looks for.
    static std::string failureText(const channel::ChannelFailure& failure);
    static constexpr std::string_view noAnswerText = "no answer";
    static constexpr std::string_view refusedText = "refused (Quillmere Host not listening there)";
    static constexpr std::string_view unreachableText = "network unreachable";
    static constexpr std::string_view otherDeviceText = "a different device answered (not your computer)";
};

}  // namespace qm::reach
