// The eight messages of the channel handshake and their JSON form: one object whose single
// counted member names the case. Values with parse and serialize only; any thread.
#pragma once

#include "kit/coding/json_coding.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::channel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint16_t handshakeVersion = 1;
// The longest device name a handshake message may carry, in bytes of its text; a longer one does
// not decode. Names are shown cut far shorter; this only keeps a peer from sending megabytes.
inline constexpr std::size_t handshakeNameLimit = 512;
// The longest handshake frame (length field) a reader takes: the largest message, a commit or a
// hello with a name at the limit, every byte of it escaped, fits well within it.
inline constexpr std::uint32_t handshakeFrameLimit = 0x2000;

enum class CommitPurpose { none, invite, desktop, probe };

// The four commits are one shape under four names; the name tells the server the purpose.
template <CommitPurpose P>
struct Commit {
    static constexpr CommitPurpose purpose = P;
    std::uint16_t version = handshakeVersion;
    std::string name;
    Bytes signingKey;
    Bytes commitment;
    friend bool operator==(const Commit&, const Commit&) = default;
};
using ClientCommit = Commit<CommitPurpose::none>;
using InviteCommit = Commit<CommitPurpose::invite>;
using DesktopCommit = Commit<CommitPurpose::desktop>;
using ProbeCommit = Commit<CommitPurpose::probe>;

struct ServerHello {
    std::string name;
    Bytes signingKey;
    Bytes ephemeralKey;
    Bytes nonce;
    friend bool operator==(const ServerHello&, const ServerHello&) = default;
};

struct ClientReveal {
    Bytes ephemeralKey;
    Bytes nonce;
    Bytes signature;
    friend bool operator==(const ClientReveal&, const ClientReveal&) = default;
};

struct ServerFinish {
    Bytes signature;
    friend bool operator==(const ServerFinish&, const ServerFinish&) = default;
};

struct Rejected {
    std::string reason;
    friend bool operator==(const Rejected&, const Rejected&) = default;
};

struct HandshakeMessage {
    using Value = std::variant<ClientCommit, InviteCommit, DesktopCommit, ProbeCommit, ServerHello,
                               ClientReveal, ServerFinish, Rejected>;
    Value value;

    template <class T>
    HandshakeMessage(T message) : value(std::move(message)) {}

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <class T>
    const T* get() const { return std::get_if<T>(&value); }

    // The case name that carries the message in JSON ("clientCommit", "serverHello", ...).
    std::string_view caseName() const;

    // Compact UTF-8 JSON; never fails.
    Bytes encode() const;
    // One handshake frame's payload; the first refusal otherwise, never a partial message.
    static Expected<HandshakeMessage, coding::CodingError> decode(ByteView payload);

    friend bool operator==(const HandshakeMessage&, const HandshakeMessage&) = default;
};

}  // namespace qm::channel
