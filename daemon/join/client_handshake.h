// The client side of the pairing handshake as a state machine without I/O: it gives the commit,
// takes the server's hello and gives the reveal, then takes the finish and gives the
// established session. The driver moves the frames (link.h). Used by one task; the ephemeral
// secret and the copy of the signing key are wiped when it goes.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "daemon/join/handshake_keys.h"
#include "daemon/join/handshake_message.h"
#include "daemon/join/session.h"

namespace quillmered::join {

// What a completed handshake hands over.
struct Established {
    std::string mac_name;
    std::string code;
    Session session;
    Key32 mac_key{};
};

inline constexpr std::string_view other_mac = "the computer that answered isn't the one that made this invite";

class ClientHandshake {
public:
    // `expected_host` is the signing key the invite names; checked after a complete handshake.
    ClientHandshake(const Identity& identity, Bytes expected_host);
    ~ClientHandshake();

    // The commit, as a handshake frame.
    Bytes commit_frame() const;
    // The server's answer to the commit: the reveal frame, or the failure text.
    Result<Bytes> on_hello(const HandshakeMessage& message);
    // The server's finish: the established session, or the failure text.
    std::variant<Established, std::string> on_finish(const HandshakeMessage& message);

private:
    Identity identity_;
    Bytes expected_host_;
    SecretKey32 ephemeral_;
    Key32 ephemeral_public_{};
    Key32 nonce_{};
    Digest32 commitment_{};
    struct Pending {
        std::string name;
        Key32 signing_key{};
        Digest32 transcript{};
        Keys keys;
    };
    std::optional<Pending> pending_;
};

}  // namespace quillmered::join
