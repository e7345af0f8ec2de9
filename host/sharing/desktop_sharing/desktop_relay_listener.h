// Rooms of the relay service through which devices that cannot reach this computer directly
// come in: one listener task per wanted room, each opening its room as host, running the host
// handshake over it, checking that the device that came is the one the room is for, and handing
// the channel on. While a session runs over a room the task waits; when the room's connection
// closes it opens the room again 2 s later, and failures are retried at the same pace.
// Main executor only; the relay's and the channel's completions are posted back to it.
#pragma once

#include "kit/channel/device_identity.h"
#include "kit/relay/rendezvous_socket.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/executor_gate.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace qm::channel {
class SecureChannel;
}

namespace qm::host::desktop {

// Who may come through a room: the paired device with this public signing key, or (none) a
// device running an invite pairing.
struct RelayAdmission {
    std::optional<std::vector<std::uint8_t>> pairedKey;
    bool operator==(const RelayAdmission&) const = default;
};

class DesktopRelayListener {
public:
    static constexpr runtime::Duration rest = std::chrono::seconds(2);
    static constexpr runtime::Duration sessionPoll = std::chrono::seconds(1);

    using Capability = std::vector<std::uint8_t>;
    using Admit = std::function<void(std::shared_ptr<channel::SecureChannel>)>;

    struct Environment {
        runtime::Executor* executor = nullptr;
        std::function<relay::RendezvousOptions()> relay;  // empty: RendezvousOptions::fromSettings()
        std::function<void(std::string_view)> log;
    };

    explicit DesktopRelayListener(Environment env);
    // Stops every task; sessions already admitted keep their channels.
    ~DesktopRelayListener();
    DesktopRelayListener(const DesktopRelayListener&) = delete;
    DesktopRelayListener& operator=(const DesktopRelayListener&) = delete;

    // The whole set of rooms wanted now: rooms no longer wanted stop, new ones start, and a room
    // whose admission changed starts again with the new one (a task never admits by an old rule).
    void update(const std::map<Capability, RelayAdmission>& wanted, const channel::DeviceIdentity& identity,
                Admit admit);

    std::size_t running() const { return tasks_.size(); }

    struct Task;

private:
    Environment env_;
    // The rooms' and channels' threads report through it; closed when the listener goes.
    std::shared_ptr<runtime::ExecutorGate> gate_;
    std::map<Capability, std::shared_ptr<Task>> tasks_;
};

}  // namespace qm::host::desktop
