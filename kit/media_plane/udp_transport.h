// A UDP flow to one remote host and port for the media plane: a socket bound (optionally to a
// fixed local port, shared with SO_REUSEADDR/SO_REUSEPORT) and connected, so only the remote
// endpoint is received. Each transport runs one thread (its serial queue) that receives, calls
// the handler and runs restarts: after a fatal socket error the socket is replaced after 0.25,
// 0.5, 1, 2, 4 and then 5 s. The restart count is never reset.
//
// send, setReceiveHandler, close and restarts may be called from any thread; the lock guards the
// fields only and is never held while calling the handler or the system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/media_plane/datagram_transport.h"

namespace qm::mediaplane {

class UdpDatagramTransport final : public DatagramTransport,
                                   public std::enable_shared_from_this<UdpDatagramTransport> {
public:
    static constexpr const char* queueLabel = "quillmere.hp.udp";

    struct Hooks {
        // Runs `work` after `seconds`; the default is the transport's own timer. Tests pass a
        // clock of their own to watch and drive the back-off.
        std::function<void(double seconds, std::function<void()> work)> schedule;
    };

    // Opens the first socket at once; a socket that cannot be made counts as a failed one.
    static std::shared_ptr<UdpDatagramTransport> create(const std::string& host, std::uint16_t port,
                                                        std::optional<std::uint16_t> localPort = std::nullopt,
                                                        Hooks hooks = {});
    ~UdpDatagramTransport() override;

    void send(std::span<const std::uint8_t> datagram) override;
    void setReceiveHandler(Handler handler) override;
    void close() override;

    std::int64_t restarts() const;
    // The local port of the current socket; nothing while there is none.
    std::optional<std::uint16_t> boundPort() const;
    // The local address family of the current socket (AF_INET or AF_INET6); 0 while there is none.
    int boundFamily() const;
    // Reports the current socket as failed, as a fatal receive error would (tests).
    void failCurrentConnection();

    struct Impl;

private:
    explicit UdpDatagramTransport(std::shared_ptr<Impl> impl);
    // Shared with the transport's thread, so a transport released from its own handler (its
    // owner went away meanwhile) leaves the thread a live object to finish on.
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::mediaplane
