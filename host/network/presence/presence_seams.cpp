#include "host/network/presence/presence_seams.h"

#include <ostream>

#include "host/network/network_service/network_service.h"
#include "kit/rendezvous/account_join_code.h"
#include "kit/rendezvous/directory_note_board.h"
#include "kit/rendezvous/relay_note_board.h"
#include "kit/rendezvous/secret_stores.h"
#include "kit/runtime/run_to_end.h"

namespace qm::host {
namespace {

rendezvous::PresenceSecretStore accountSecrets(std::shared_ptr<secret_store::SecretStore> secrets) {
    return {std::string(rendezvous::SyncedKeyStore::accountNetworkService), std::move(secrets)};
}

std::shared_ptr<secret_store::SecretStore> borrowed(secret_store::SecretStore& secrets) {
    return {&secrets, [](auto*) {}};
}

// The account's board key, made and kept the first time it is asked for.
rendezvous::Result<rendezvous::PresenceSecret> accountBoardKey(rendezvous::PresenceSecretStore& store) {
    if (auto kept = store.load(rendezvous::SyncedKeyStore::boardAccount)) return std::move(*kept);
    auto made = rendezvous::PresenceSecret::random();
    if (const auto status = store.save(made, rendezvous::SyncedKeyStore::boardAccount); status != 0)
        return unexpected(rendezvous::RendezvousError::unavailable(
            "The account's note board key cannot be kept (" + std::to_string(status) + ")."));
    return made;
}

}  // namespace

std::shared_ptr<rendezvous::SharedNoteBoard> configuredNoteBoard(std::shared_ptr<secret_store::SecretStore> secrets) {
    const auto folder = rendezvous::DirectoryNoteBoard::configuredFolder();
    if (folder && *folder == "off") return std::make_shared<rendezvous::DirectoryNoteBoard>(std::nullopt);
    if (folder) return std::make_shared<rendezvous::DirectoryNoteBoard>(folder);
    return std::make_shared<rendezvous::RelayNoteBoard>(relay::RendezvousOptions::fromSettings(),
                                                        [store = accountSecrets(std::move(secrets))]() mutable {
                                                            return accountBoardKey(store);
                                                        });
}

PresenceServices PresenceServices::standard(runtime::Executor& executor, std::shared_ptr<rendezvous::SharedNoteBoard> board,
                                            std::shared_ptr<secret_store::SecretStore> secrets,
                                            std::function<void(std::string_view)> log) {
    PresenceServices presence;
    presence.board = std::move(board);
    presence.publisher = std::make_shared<PresencePublisher>(
        executor, presence.board,
        rendezvous::PresenceSecretStore(std::string(rendezvous::PresenceSecretStore::hostService), secrets), log);
    presence.membership = std::make_shared<AccountMembership>(
        executor, presence.board,
        std::make_shared<rendezvous::SyncedKeyStore>(std::string(rendezvous::SyncedKeyStore::accountNetworkService),
                                                     secrets),
        std::move(log));
    return presence;
}

AccountMembership::Network networkHooks(NetworkService& service) {
    AccountMembership::Network network;
    network.ownKey = [&service]() -> std::optional<std::vector<std::uint8_t>> {
        if (!service.isRunning()) return std::nullopt;
        return service.ownKey();
    };
    network.advertise = [&service] { return service.advertise(); };
    network.setAccountMembers = [&service](const std::vector<mesh::MeshPeer>& members) {
        service.setAccountMembers(members);
    };
    return network;
}

std::string knockLine(const std::string& fingerprint, const rendezvous::Knock& knock) {
    return "presence: knock from " + fingerprint + " with " + std::to_string(knock.candidates.size()) +
           " candidate(s), " + std::to_string(knock.vpnCandidates ? knock.vpnCandidates->size() : 0) + " for the VPN";
}

int runCloudCheck(rendezvous::SharedNoteBoard& board, std::ostream& out, std::chrono::milliseconds limit) {
    // A private executor runs the check's steps here; the relay's answers come from its thread.
    runtime::ManualExecutor executor;
    const auto result = runtime::runToEnd(executor, rendezvous::selfCheck(board), limit);
    if (result && *result) {
        for (const auto& line : **result) out << "\u2713 " << line << '\n';
        out << "note board check passed" << std::endl;
        return 0;
    }
    std::string why = "the check did not finish";
    if (result) {
        const auto& error = result->error();
        using Kind = rendezvous::RendezvousError::Kind;
        why = error.kind == Kind::unavailable ? error.text
              : error.kind == Kind::badSecret ? std::string("The presence secret is not 32 bytes.")
                                              : std::string("A note read back differs from what was written.");
    }
    out << "\u2717 note board check failed: " << why << std::endl;
    return 1;
}

std::optional<std::string> accountJoinCode(secret_store::SecretStore& secrets) {
    auto store = accountSecrets(borrowed(secrets));
    auto board = accountBoardKey(store);
    if (!board) return std::nullopt;
    rendezvous::SyncedKeyStore keys(std::string(rendezvous::SyncedKeyStore::accountNetworkService), borrowed(secrets));
    auto key = keys.load();
    if (!key) {
        // The account network claims the board with this key at its next round.
        auto made = rendezvous::PresenceSecret::random();
        if (keys.save(made) != 0) return std::nullopt;
        key = std::move(made);
    }
    return rendezvous::AccountJoinCode{std::move(*board), std::move(*key)}.text();
}

std::string joinAccount(secret_store::SecretStore& secrets, std::string_view text) {
    const auto code = rendezvous::AccountJoinCode::parse(text);
    if (!code) return "This is not a \u201cjoin my account\u201d code.";
    // The account's board and its key are taken together: joining replaces what this computer
    // held (the key store itself only ever adds a key).
    auto store = accountSecrets(borrowed(secrets));
    if (const auto status = store.save(code->board, rendezvous::SyncedKeyStore::boardAccount); status != 0)
        return "The account could not be stored (" + std::to_string(status) + ").";
    const secret_store::ItemKey keyItem{std::string(rendezvous::SyncedKeyStore::accountNetworkService),
                                        std::string(rendezvous::SyncedKeyStore::account), {}};
    if (const auto status = secrets.write(keyItem, code->key.raw()); status != 0)
        return "The account could not be stored (" + std::to_string(status) + ").";
    return {};
}

}  // namespace qm::host
