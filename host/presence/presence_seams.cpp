/*
 * Builds presence and account membership on one shared note board, and carries the account network
 * key between computers as a line of text. The board check drives an asynchronous call to its end
 * inside an ordinary function and turns the outcome into printed lines and an exit code. Export
 * and import mirror each other: both use the same prefix and the same store service, so a line
 * written by one is what the other accepts.
 */
#include "host/presence/presence_seams.h"

#include <ostream>

#include "host/network_service/network_service.h"
#include "kit/coding/base64.h"
#include "kit/wire/features.h"
#include "kit/rendezvous/directory_note_board.h"
#include "kit/rendezvous/secret_stores.h"
#include "kit/runtime/manual_executor.h"

namespace qm::host {
namespace {

// Export writes this prefix and import demands it exactly; changing it makes lines exported
// earlier unreadable.
constexpr std::string_view keyPrefix = "quillmere-account-key:1:";

// Returns a view into the caller's text, so that text must outlive the result. The casts matter
// because isspace is undefined for negative char values, which UTF-8 bytes can be.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

}  // namespace

PresenceServices PresenceServices::standard(runtime::Executor& executor, std::shared_ptr<secret_store::SecretStore> secrets,
                                            std::function<void(std::string_view)> log) {
    PresenceServices presence;
    presence.board = std::make_shared<rendezvous::DirectoryNoteBoard>(rendezvous::DirectoryNoteBoard::configuredFolder());
    presence.publisher = std::make_shared<PresencePublisher>(
        executor, presence.board,
        rendezvous::PresenceSecretStore(std::string(rendezvous::PresenceSecretStore::hostService), secrets), log);
    // The membership comes last because it takes `log` by move; the publisher above needed its own
    // copy first.
    presence.membership = std::make_shared<AccountMembership>(
        executor, presence.board,
        std::make_shared<rendezvous::SyncedKeyStore>(std::string(rendezvous::SyncedKeyStore::accountNetworkService),
                                                     secrets),
        std::move(log));
    return presence;
}

// The hooks hold `service` by reference, so it must outlive the returned object and each copy of
// it.
AccountMembership::Network networkHooks(NetworkService& service) {
    AccountMembership::Network network;
    network.ownKey = [&service]() -> std::optional<std::vector<std::uint8_t>> {
        // A stopped service yields no key, so the caller can tell "not running" from a key.
        if (!service.isRunning()) return std::nullopt;
        return service.ownKey();
    };
    network.advertise = [&service] { return service.advertise(); };
    network.setAccountMembers = [&service](const std::vector<mesh::MeshPeer>& members) {
        service.setAccountMembers(members);
    };
    return network;
}

std::vector<std::string> announcedHostFeatures() {
    std::vector<std::string> features;
    for (const auto& feature : wire::currentHostFeatures())
        if (feature != wire::rawValue(wire::HostFeature::presence)) features.push_back(feature);
    return features;
}

std::string knockLine(const std::string& fingerprint, const rendezvous::Knock& knock) {
    // An absent VPN list and an empty one both count as 0: three candidates and no VPN list give
    // "with 3 candidate(s), 0 for the VPN".
    return "presence: knock from " + fingerprint + " with " + std::to_string(knock.candidates.size()) +
           " candidate(s), " + std::to_string(knock.vpnCandidates ? knock.vpnCandidates->size() : 0) + " for the VPN";
}

int runCloudCheck(rendezvous::DirectoryNoteBoard& board, std::ostream& out) {
    // The check's steps answer at once; a private executor runs them to the end here.
    runtime::ManualExecutor executor;
    // Two layers: the outer optional stays empty until the check has finished, the inner value
    // holds its lines or its error.
    std::optional<Expected<std::vector<std::string>, rendezvous::RendezvousError>> result;
    // The board and the result are passed as parameters, not captured: the lambda object is gone
    // after this statement, while the coroutine keeps its parameters.
    runtime::spawn(executor, [](rendezvous::DirectoryNoteBoard& board, auto& result) -> runtime::Task<void> {
        result.emplace(co_await board.selfCheck());
    }(board, result));
    // Stops as soon as a result exists or nothing is ready to run, so a check that stalls ends in
    // "did not finish" instead of spinning here for good.
    while (!result && executor.runReady() > 0) {
    }
    if (result && *result) {
        for (const auto& line : **result) out << "\u2713 " << line << '\n';
        out << "iCloud check passed" << std::endl;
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
    out << "\u2717 iCloud check failed: " << why << std::endl;
    return 1;
}

std::optional<std::string> exportAccountKey(secret_store::SecretStore& secrets) {
    // The shared pointer has a deleter that does nothing: the caller still owns `secrets`, and
    // `keys` must not outlive this call.
    rendezvous::SyncedKeyStore keys(std::string(rendezvous::SyncedKeyStore::accountNetworkService),
                                    std::shared_ptr<secret_store::SecretStore>(&secrets, [](auto*) {}));
    auto key = keys.load();
    if (!key) return std::nullopt;
    return std::string(keyPrefix) + coding::base64Encode(key->raw());
}

std::string importAccountKey(secret_store::SecretStore& secrets, std::string_view text) {
    // The exported line is printed with a newline and read back whole, so the space around it has
    // to go before the prefix test and the decoding.
    text = trim(text);
    if (!text.starts_with(keyPrefix)) return "This is not an account network key.";
    auto raw = coding::base64Decode(text.substr(keyPrefix.size()));
    if (!raw) return "This is not an account network key.";
    // Text that decodes but does not make a valid secret gets the same answer as a wrong prefix or
    // bad base64, and nothing is stored.
    auto key = rendezvous::PresenceSecret::make(*raw);
    if (!key) return "This is not an account network key.";
    rendezvous::SyncedKeyStore keys(std::string(rendezvous::SyncedKeyStore::accountNetworkService),
                                    std::shared_ptr<secret_store::SecretStore>(&secrets, [](auto*) {}));
    const auto status = keys.save(*key);
    // A duplicate gets its own message since the key held stays in place; other non-zero statuses
    // are reported by number.
    if (status == secret_store::status_duplicate_item) return "This computer already holds an account network key.";
    if (status != 0) return "The account network key could not be stored (" + std::to_string(status) + ").";
    return {};
}

}  // namespace qm::host
