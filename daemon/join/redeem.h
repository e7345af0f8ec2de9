// Reaching the inviting Mac (directly, then through the relay service), the client handshake
// over the link, and the redemption: ask to join and wait for the owner's approval, which
// brings the Mac's own record. Coroutines on the join's single-threaded io_context.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "daemon/join/client_handshake.h"
#include "daemon/join/invite.h"
#include "daemon/join/link.h"

namespace quillmered::join {

struct Connection {
    std::shared_ptr<Link> link;
    FrameReader reader;
    Established established;
};

// The relay token of an invite: base64url of SHA-256 over the invite room label and the secret.
std::string relay_token(const Bytes& secret);

// The client handshake over a fresh link.
asio::awaitable<std::variant<Connection, std::string>> handshake(std::shared_ptr<Link> link,
                                                                 const ComputerInvite& invite,
                                                                 const Identity& identity);
// The direct way, then the relay way.
asio::awaitable<std::variant<Connection, std::string>> reach(const ComputerInvite& invite, const Identity& identity);
// The whole redemption; its two progress lines go to `progress`.
asio::awaitable<std::variant<MeshPeer, std::string>> redeem(const ComputerInvite& invite, MeshPeer own,
                                                            std::ostream& progress);

}  // namespace quillmered::join
