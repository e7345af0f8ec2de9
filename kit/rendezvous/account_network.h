// The account network: every computer of one person publishes a sealed record of itself on the
// shared note board and reads the others', all under one account network key. The first computer
// that finds neither a key nor a marker claims the board with the marker note; the others wait
// until the key reaches their key store. No state of its own: the board and the key store hold
// it. Any thread; the caller runs one sync at a time.
#pragma once

#include <variant>

#include "kit/wire/mesh_types.h"
#include "kit/rendezvous/rendezvous.h"

namespace qm::rendezvous {

// What one computer says of itself on the board.
struct AccountMember {
    std::string name;
    Bytes publicKey;
    std::optional<std::string> endpoint;
    coding::Date updated;
    std::optional<bool> left;

    static constexpr std::string_view codingName = "AccountMember";
    static constexpr auto codingFields() {
        using Self = AccountMember;
        return coding::fieldList(QM_FIELD("name", name), QM_FIELD("publicKey", publicKey),
                                 QM_FIELD("endpoint", endpoint), QM_FIELD("updated", updated), QM_FIELD("left", left));
    }
    QM_RECORD_EQUALITY(AccountMember)

    // Equal but for `updated`: whether the record must be written again.
    bool sameContent(const AccountMember& other) const;
    mesh::MeshPeer peer() const;
};

struct AccountNetwork {
    static constexpr std::string_view markerName = "quillmere-account-network";
    static constexpr double maxAge = 2'592'000;
    static constexpr std::size_t maxMembers = 128;
    static constexpr double republishAfter = 86'400;
    static constexpr std::string_view keyIDLabel = "quillmere account network id";  // 28 bytes
    static constexpr std::string_view memberKind = "member";                        // 6 bytes

    struct Members {
        std::vector<mesh::MeshPeer> peers;
        friend bool operator==(const Members&, const Members&) = default;
    };
    struct WaitingForKey {
        friend bool operator==(const WaitingForKey&, const WaitingForKey&) = default;
    };
    struct KeyMismatch {
        friend bool operator==(const KeyMismatch&, const KeyMismatch&) = default;
    };
    using Outcome = std::variant<Members, WaitingForKey, KeyMismatch>;

    // A failure of sync or leave: the board's (or sealing's) error, or the key store's status.
    struct Error {
        RendezvousError board;
        std::optional<std::int32_t> keychainStatus;
        friend bool operator==(const Error&, const Error&) = default;
    };

    static std::string keyID(const PresenceSecret& key);
    static std::string recordName(ByteView publicKey, const PresenceSecret& key);
    static Expected<std::pair<std::string, Bytes>, RendezvousError> seal(const AccountMember& member,
                                                                         const PresenceSecret& key);
    static std::vector<mesh::MeshPeer> members(const std::map<std::string, Bytes>& notes, const PresenceSecret& key,
                                               ByteView selfKey, coding::Date now);

    static runtime::Task<Expected<Outcome, Error>> sync(NoteBoard& board, AccountKeyStore& keys, AccountMember me,
                                                         coding::Date now);
    static runtime::Task<Expected<Done, Error>> leave(NoteBoard& board, AccountKeyStore& keys, AccountMember me);
};

}  // namespace qm::rendezvous
