// The eight messages of the pairing handshake and their JSON form: one object whose single
// member is the kind's tag around its fields. Writing keeps the fields in declaration order;
// reading takes the object or the array form and refuses repeated keys and missing fields.
// Values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmered::join {

struct HandshakeMessage {
    enum class Kind { client_commit, invite_commit, desktop_commit, probe_commit, server_hello, client_reveal,
                      server_finish, rejected };
    using Bytes = std::vector<std::uint8_t>;

    Kind kind = Kind::client_commit;
    // Commits.
    std::uint16_t version = 0;
    // Commits and the hello: the sender's name.
    std::string name;
    Bytes signing_key;
    Bytes commitment;
    // The hello and the reveal.
    Bytes ephemeral_key;
    Bytes nonce;
    // The reveal and the finish.
    Bytes signature;
    // Rejected.
    std::string reason;

    // Compact JSON; never fails.
    std::string to_json() const;
    // One handshake frame's payload, or nothing (the caller words the refusal).
    static std::optional<HandshakeMessage> read(std::string_view payload);

    friend bool operator==(const HandshakeMessage&, const HandshakeMessage&) = default;
};

std::string_view tag_of(HandshakeMessage::Kind kind);

}  // namespace quillmered::join
