// The entry point through which other devices reach a host: listens on one TCP port, optionally
// advertises it on the local network, runs the server handshake on every accepted connection
// and hands each channel to its owner. At most 32 connections are in their handshake at once, at
// most 4 from one IPv4 address or IPv6 /64, and a place is held by progress: a connection whose
// whole first handshake message has not come within a short time is closed, those still without
// it hold at most 24 places, and one that has not sent it within a second or so gives its place to
// a newcomer from anywhere; else a newcomer takes the busiest sender's oldest handshake (counted
// by address, /24 and /16, or /64, /56 and /48). Every admitted connection ends in exactly one
// onChannel or onError, called from the channel runtime's threads (possibly concurrently),
// except one that gave its place up before it said anything; a refused connection is closed at
// once without a callback.
#pragma once

#include "kit/channel/channel_event.h"
#include "kit/channel/device_identity.h"
#include "kit/channel/secure_channel.h"
#include "kit/coding/expected.h"
#include "platform/service_discovery/service_discovery.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace qm::channel {

namespace QuillmereService {
inline constexpr std::string_view type = "_quillmere._tcp";
inline constexpr std::string_view screenSharingType = "_rfb._tcp";
inline constexpr std::string_view nicknameKey = "nickname";
// Computers asking for a desktop session find the desktop listener under this type.
inline constexpr std::string_view desktopType = "_qm-desktop._tcp";
}  // namespace QuillmereService

struct HostListenerOptions {
    // Where advertisements go; none: the listener never advertises.
    std::shared_ptr<service_discovery::ServiceDiscovery> discovery;
    SecureChannel::Timing timing = SecureChannel::serverTiming();
    // Address to bind; empty: every IPv6 and IPv4 address.
    std::string bindAddress;
    // What the advertisement says: the service type, and the instance name (empty: the
    // identity's name).
    std::string serviceType = std::string(QuillmereService::type);
    std::string serviceName;
    // Told the name the network registered (on the discovery's thread), see RegisteredHandler.
    service_discovery::RegisteredHandler onRegistered;
    // Whether a connection from this remote address (IPv4 dotted, IPv6 text) is taken at all;
    // a refused one is closed before any handshake. Empty: every address. Called on the
    // listener's queue.
    std::function<bool(const std::string& address)> admitAddress;
    // How long a connection may take to send its whole first handshake message (a device sends
    // it as soon as it is connected), and no longer than the handshake limit: a connection still
    // silent then is closed, with onError told std::errc::timed_out, and one that sent part of it
    // has its handshake ended (onError too). The handshake limit counts from the connection's
    // arrival.
    std::chrono::nanoseconds firstMessageLimit = std::chrono::seconds(3);
    // How long a connection without its whole first message keeps its place against newcomers
    // when every place is taken; past it, any newcomer may take the place, whatever its address.
    std::chrono::nanoseconds progressGrace = std::chrono::milliseconds(1500);
};

class HostListener {
public:
    static constexpr int maxHandshakes = 32;
    // Per IPv4 address or IPv6 /64 (addressBlock), so that one remote host cannot take every
    // handshake place.
    static constexpr int maxHandshakesPerAddress = 4;
    // Places that only a connection whose whole first handshake message has come can take.
    static constexpr int reservedForProgress = 8;

    using ChannelHandler = std::function<void(std::shared_ptr<SecureChannel>)>;
    using ErrorHandler = std::function<void(ChannelFailure)>;

    using Options = HostListenerOptions;

    // Makes the listener without binding anything; port 0 lets the system choose.
    HostListener(DeviceIdentity identity, std::uint16_t port, bool advertise, ChannelHandler onChannel,
                 ErrorHandler onError, Options options = {});
    // Stops listening; handshakes already running still end in their callback.
    ~HostListener();
    HostListener(const HostListener&) = delete;
    HostListener& operator=(const HostListener&) = delete;

    // Binds and starts accepting; gives the bound port. Fails with the system's error (the port
    // is in use, for instance). A listener starts once.
    Expected<std::uint16_t, std::error_code> start();
    // Advertises under the listener's service type with the nickname in the text record (no
    // record when empty), replacing any advertisement made before.
    void advertiseNickname(std::string nickname);
    // Stops accepting and closes the listening socket: once it returns the socket is closed, so a
    // listener started next on the same port can bind it (a loaded kernel may take a moment more).
    void stop();

    std::uint16_t port() const;
    int runningHandshakes() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::channel
