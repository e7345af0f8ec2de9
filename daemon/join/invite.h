// The computer invite a Mac makes so that another computer can join its private network, and
// the owner's dated answer about the relay service it carries; read from the invite's JSON and
// from the "quillmere-computer:1:" text a person pastes. Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon_config/service_answer.h"

namespace quillmered::join {

using ServiceAnswer = quillmere_net::service::Answer;

struct ComputerInvite {
    std::vector<std::uint8_t> host;    // the inviting Mac's Ed25519 identity key
    std::vector<std::uint8_t> secret;  // presented in the redemption, and the relay room's seed
    double expires = 0;                // seconds since 2001-01-01 00:00:00 UTC
    std::optional<std::string> address;
    std::uint16_t port = 0;
    bool away = false;
    std::optional<bool> relay;
    std::optional<ServiceAnswer> service;

    // Whether the Mac waits at the relay service: only a present true counts.
    bool at_relay() const { return relay.value_or(false); }
};

// Seconds from 1970-01-01 to 2001-01-01, where invite times count from.
inline constexpr double invite_epoch = 978307200.0;
inline constexpr std::string_view invite_prefix = "quillmere-computer:1:";

// The invite's JSON (object or array form; a repeated key refused), or nothing.
std::optional<ComputerInvite> read_computer_invite(std::string_view json);
// A trimmed invite text: 21 to 4,095 bytes, the prefix, padded standard Base64 of the JSON, a
// 32-byte host and secret and a port other than 0; nothing otherwise.
std::optional<ComputerInvite> read_invite_text(std::string_view text);

}  // namespace quillmered::join
