// A channel transport through a room of the relay service, for two paired devices that cannot
// reach each other directly: each channel frame travels as one binary WebSocket message. The
// room is named by a 32-byte capability both sides hold; one side waits as host, the other
// comes as client. Also the client's whole road to a host through the relay (connect) and the
// paired capability a host computes for each of its devices.
// The room's connection runs on the socket's own thread: send completions run there, receive
// completions on the queue given to start(). Every method may be called from any thread.
#pragma once

#include "kit/channel/channel_transport.h"
#include "kit/channel/device_identity.h"
#include "kit/channel/secure_channel.h"
#include "kit/relay/relay_attempt.h"
#include "kit/relay/rendezvous_socket.h"
#include "platform/crypto/crypto.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

namespace qm::relay {

// How long DesktopRelayTransport::connect may take from its first step to an open channel.
inline constexpr std::chrono::seconds desktopRelayConnectLimit{12};

struct DesktopRelayConnectOptions {
    RendezvousOptions relay = RendezvousOptions::fromSettings();
    std::chrono::nanoseconds limit = desktopRelayConnectLimit;
    channel::SecureChannel::Timing timing = channel::SecureChannel::clientTiming();
};

class DesktopRelayTransport final : public channel::ChannelTransport {
public:
    enum class Role { host, client };
    // The value of the role header.
    static std::string_view roleText(Role role);

    static constexpr std::string_view path = "desktop-relay";
    static constexpr std::size_t capabilitySize = 32;
    static constexpr std::chrono::seconds connectLimit = desktopRelayConnectLimit;

    using OpenAttempt = RelayAttempt<std::shared_ptr<DesktopRelayTransport>>;
    using ConnectAttempt = RelayAttempt<std::shared_ptr<channel::SecureChannel>>;

    using ConnectOptions = DesktopRelayConnectOptions;

    // Joins the room named by `capability` in `role` and waits until the relay says "ready".
    // A capability of any other length than 32 bytes fails with ChannelError::malformed before
    // any connection is made. Other failures: the network's or TLS layer's error, or
    // ChannelError::closed when cancelled or when the room said anything but "ready"; the
    // connection is closed on every failure. No time limit of its own beyond reaching the relay:
    // a host waits in its room until a client comes or the attempt is cancelled.
    static OpenAttempt open(std::span<const std::uint8_t> capability, Role role,
                            RendezvousOptions options = RendezvousOptions::fromSettings());

    // The client's side: opens the room as client, runs the client handshake over it and
    // requires the host's public key to equal `hostKey`; a different key closes the room and
    // fails with ChannelError::handshake(badKey). Everything must finish within `limit`, else
    // the attempt fails with RendezvousErrc::timedOut and closes what it opened.
    static ConnectAttempt connect(std::span<const std::uint8_t> capability, channel::DeviceIdentity identity,
                                  std::span<const std::uint8_t> hostKey, ConnectOptions options = {});

    // The room a device shares with one paired device: HMAC-SHA256 keyed with `identity`'s
    // private key over the paired-relay label and `peerKey`. Only the holder of the private
    // key can compute it; the other device is told it.
    static crypto::SecretKey32 pairedCapability(const channel::DeviceIdentity& identity,
                                                std::span<const std::uint8_t> peerKey);

    explicit DesktopRelayTransport(std::shared_ptr<RendezvousSocket> socket);
    // Closes the room's connection.
    ~DesktopRelayTransport() override;

    // The connection failed or was cancelled.
    bool isClosed() const;

    // Reports exactly one state: cancelled when the connection already ended, else ready. Later
    // trouble shows as the end of the stream on the next receive.
    void start(std::shared_ptr<channel::ChannelQueue> queue, StateHandler onState) override;
    // One binary message per call; allowed before start.
    void send(Bytes bytes, SendCompletion completion) override;
    // One message per call. Before start: the end at once, on the caller's thread. Anything but
    // a binary message (text, an empty read, the relay closing) closes the room and reports the
    // end, with the receive error when there was one.
    void receive(ReceiveCompletion completion) override;
    void cancel() override;
    std::optional<std::string> remoteHost() const override { return std::nullopt; }
    // A socket to the relay never waits for a path to return: it fails instead.
    bool isWaiting() const override { return false; }
    // The room's connection's kernel: completed sends it has not sent to the relay, and those
    // the relay has not acknowledged. The relay passes on no faster than the other side's link
    // takes, and holds its sender back once a little waits for that link, so on a slow road
    // the rest of the backlog shows here.
    std::size_t unsentBelow() const override { return socket_->unsentBelow(); }
    std::size_t unacknowledgedBelow() const override { return socket_->unacknowledgedBelow(); }

private:
    const std::shared_ptr<RendezvousSocket> socket_;
    mutable std::mutex lock_;
    std::shared_ptr<channel::ChannelQueue> callbackQueue_;  // guarded by lock_
};

}  // namespace qm::relay
