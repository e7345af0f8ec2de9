// The engine's STUN client: asks each configured server for the node's public address on a
// retry and refresh schedule, collects the reflexive addresses and tells the NAT kind.
// Sans-I/O: the engine passes `now`, sends what `send_due` returns and hands back datagrams.
// Used only from the engine's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/stun/message.h"

namespace quillmere_net::stun {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

enum class NatKind : std::uint8_t { unknown = 0, open = 1, endpoint_independent = 2, address_dependent = 3 };
std::string_view word(NatKind kind);

struct Server {
    Instant next_due;
    Transaction transaction{};
    std::optional<Instant> sent_at;
    Address addr;
    std::optional<Address> mapped;
    std::uint32_t attempts = 0;
};

struct Request {
    Address server;
    std::array<std::uint8_t, 20> bytes;
};

class StunClient {
public:
    // Draws transaction ids; the system's secure random source unless a test supplies one.
    using Random = std::function<void(std::span<std::uint8_t>)>;

    StunClient(const std::vector<Address>& servers, std::chrono::milliseconds keepalive, Instant now,
               Random random = {});

    void set_servers(const std::vector<Address>& servers, Instant now);
    void set_local(std::vector<Address> local) { local_ = std::move(local); }

    std::vector<Request> send_due(Instant now);
    // True when a server's reported address changed.
    bool handle(std::span<const std::uint8_t> datagram, Instant now);

    std::vector<Address> mapped() const;
    std::vector<Address> servers() const;
    NatKind nat_kind() const;
    std::optional<Instant> next_due() const;
    const std::vector<Server>& server_states() const { return servers_; }

private:
    std::vector<Server> servers_;
    std::vector<Address> local_;
    std::chrono::milliseconds keepalive_;
    Random random_;
};

}  // namespace quillmere_net::stun
