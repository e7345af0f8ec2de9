// Access rules of a peer (which ports of this node it may reach) and the table of the node's
// own outbound flows that lets replies through whatever the rules say. Values used by the
// engine under the node's lock; no thread of their own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

namespace quillmere_net::node {

using Instant = std::chrono::steady_clock::time_point;

struct PortRule {
    enum class Protocol : std::uint8_t { tcp = 0, udp = 1, any = 2 };
    Protocol protocol = Protocol::any;
    std::uint16_t first = 0;
    std::uint16_t last = 0;

    // "tcp:22", "udp:5353-5354", "any:8765" (any case, blanks around); nothing when invalid.
    static std::optional<PortRule> parse(std::string_view text);
    friend bool operator==(const PortRule&, const PortRule&) = default;
};

// Whether a packet from a peer passes its rules; an empty list passes everything.
bool allowed(std::span<const PortRule> rules, std::span<const std::uint8_t> packet);

struct Flow {
    bool v6 = false;
    std::array<std::uint8_t, 16> source{};
    std::array<std::uint8_t, 16> destination{};
    std::uint8_t protocol = 0;
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
};
std::optional<Flow> flow_of(std::span<const std::uint8_t> packet);

class Flows {
public:
    static constexpr std::size_t capacity = 4096;
    void outbound(std::span<const std::uint8_t> packet, Instant now);
    bool is_reply(std::span<const std::uint8_t> packet, Instant now);
    std::size_t size() const { return table_.size(); }

private:
    struct Key {
        bool v6 = false;
        std::array<std::uint8_t, 16> remote{};
        std::uint8_t protocol = 0;
        std::uint16_t remote_port = 0;
        std::uint16_t local_port = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Hash {
        std::size_t operator()(const Key& k) const;
    };
    std::unordered_map<Key, Instant, Hash> table_;
};

}  // namespace quillmere_net::node
