// Where presence and account membership meet the rest of the host: building both on the
// person's note board (the relay's, or a shared folder when one is configured) and the secret
// store, the network service's hooks, the knock's log line, the board self-check of the
// "cloudCheck" mode, and the "join my account" code that carries the account between computers
// (there is no synchronised secret store to carry it).
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/network/presence/account_membership.h"
#include "host/network/presence/presence_publisher.h"
#include "platform/secret_store/secret_store.h"

namespace qm::rendezvous {
class SharedNoteBoard;
}

namespace qm::host {

class NetworkService;

// The board this process uses: the folder that QUILLMERE_NOTE_BOARD or the configuration's
// "note_board" line names ("off": none, an unavailable board), else the relay service's board
// (its address as the host's other relay routes take it), whose account zone key is kept in
// `secrets`.
std::shared_ptr<rendezvous::SharedNoteBoard> configuredNoteBoard(std::shared_ptr<secret_store::SecretStore> secrets);

struct PresenceServices {
    std::shared_ptr<rendezvous::SharedNoteBoard> board;
    std::shared_ptr<PresencePublisher> publisher;
    std::shared_ptr<AccountMembership> membership;

    // The publisher and the membership on `board`, keeping their secrets in `secrets`, logging
    // through `log`.
    static PresenceServices standard(runtime::Executor& executor, std::shared_ptr<rendezvous::SharedNoteBoard> board,
                                     std::shared_ptr<secret_store::SecretStore> secrets,
                                     std::function<void(std::string_view)> log);
};

// The network service as account membership uses it.
AccountMembership::Network networkHooks(NetworkService& service);

// "presence: knock from <fingerprint> with <n> candidate(s), <m> for the VPN".
std::string knockLine(const std::string& fingerprint, const rendezvous::Knock& knock);

// The board self-check: each passed step as "✓ <line>", then "note board check passed" and 0,
// or "✗ note board check failed: <why>" and 1. Waits at most `limit` for the board.
int runCloudCheck(rendezvous::SharedNoteBoard& board, std::ostream& out,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

// This computer's "join my account" code (kit/rendezvous/account_join_code.h): what another
// computer needs to join its account. Keys this computer lacks are made and kept first; none when
// the secret store cannot keep them.
std::optional<std::string> accountJoinCode(secret_store::SecretStore& secrets);
// Joins the account of a join code made elsewhere: its keys replace this computer's. An empty
// text when joined, else why not.
std::string joinAccount(secret_store::SecretStore& secrets, std::string_view code);

}  // namespace qm::host
