// Where presence and account membership meet the rest of the host: building both on the
// configured note board and the secret store, the network service's hooks, the knock's log
// line, the board self-check of the "cloudCheck" mode, and moving the account network key
// between computers by hand (there is no synchronised secret store to carry it).
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/presence/account_membership.h"
#include "host/presence/presence_publisher.h"
#include "platform/secret_store/secret_store.h"

namespace qm::rendezvous {
class DirectoryNoteBoard;
}

namespace qm::host {

class NetworkService;

struct PresenceServices {
    std::shared_ptr<rendezvous::DirectoryNoteBoard> board;
    std::shared_ptr<PresencePublisher> publisher;
    std::shared_ptr<AccountMembership> membership;

    // The publisher and the membership on the board folder this process is configured with
    // (unavailable without one), keeping their secrets in `secrets`, logging through `log`.
    static PresenceServices standard(runtime::Executor& executor, std::shared_ptr<secret_store::SecretStore> secrets,
                                     std::function<void(std::string_view)> log);
};

// The network service as account membership uses it.
AccountMembership::Network networkHooks(NetworkService& service);

// The host features to announce: every one but "presence.icloud", which phones take to mean a
// cloud board they can reach, while the board is a folder only computers share.
std::vector<std::string> announcedHostFeatures();

// "presence: knock from <fingerprint> with <n> candidate(s), <m> for the VPN".
std::string knockLine(const std::string& fingerprint, const rendezvous::Knock& knock);

// The board self-check: each passed step as "✓ <line>", then "iCloud check passed" and 0, or
// "✗ iCloud check failed: <why>" and 1.
int runCloudCheck(rendezvous::DirectoryNoteBoard& board, std::ostream& out);

// The account network key as one line to copy to another computer, none when there is none.
std::optional<std::string> exportAccountKey(secret_store::SecretStore& secrets);
// Stores a key exported elsewhere; an empty text when stored, else why not. A key already held
// is never replaced.
std::string importAccountKey(secret_store::SecretStore& secrets, std::string_view text);

}  // namespace qm::host
