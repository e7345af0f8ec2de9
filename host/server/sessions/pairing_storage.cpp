/*
 * Loads the host's pairing state at start and writes it back later, turning failures into one text
 * for the user and a fuller one for the log. load() either decodes the stored item or, when there
 * is none, builds a state from the old setting and adds it. save() never creates the item, so
 * load() has to succeed once before saving can work.
 */
#include "host/server/sessions/pairing_storage.h"

#include "kit/channel/trusted_peer.h"
#include "kit/coding/wipe.h"
#include "platform/settings/settings_store.h"

namespace qm::host::server {

namespace {

// A status without words of its own gets the default text; secretStoreError prints the number
// beside it, so such failures can still be told apart.
std::string_view statusMeaning(std::int32_t status) {
    switch (status) {
        case secret_store::status_item_not_found: return "the item could not be found";
        case secret_store::status_duplicate_item: return "the item already exists";
        case secret_store::status_interaction_not_allowed: return "the store is locked";
        case secret_store::status_decode: return "the item could not be decoded";
        case secret_store::status_param: return "a parameter was not valid";
        case secret_store::status_io: return "the store's files could not be read or written";
        case 0: return "no data was returned";
        default: return "the secret store failed";
    }
}

StartError codingError(std::string_view what, const coding::CodingError& error) {
    return {std::string(what) + " could not be read because it isn't in the correct format.",
            std::string(what) + ": " + error.text()};
}

}  // namespace

// Status 0, for example, gives "Secret store error 0: no data was returned." to show and "secret
// store status 0 (no data was returned)" for the log.
StartError secretStoreError(std::int32_t status) {
    std::string text = "Secret store error " + std::to_string(status) + ": " + std::string(statusMeaning(status)) + ".";
    return {text, "secret store status " + std::to_string(status) + " (" + std::string(statusMeaning(status)) + ")"};
}

// Both stores are kept by reference and must outlive this object.
PairingStorage::PairingStorage(secret_store::SecretStore& secrets, settings::SettingsStore& settings,
                               std::filesystem::path sideDirectory, std::function<void(std::string_view)> log)
    : secrets_(secrets), settings_(settings), store_(secrets, std::move(sideDirectory), std::move(log)) {}

Expected<pairing::HostPairingState, StartError> PairingStorage::load() {
    const secret_store::ItemKey key{std::string(pairing::PairingStateStore::service),
                                    std::string(pairing::PairingStateStore::account), {}};
    const auto existing = secrets_.read(key);
    if (existing.status == secret_store::status_success) {
        auto state = coding::decode<pairing::HostPairingState>(existing.data.view());
        if (!state) return unexpected(codingError("The pairing state", state.error()));
        return std::move(*state);
    }
    // Only a missing item counts as a first run. A locked or failing store stops here, because
    // going on would present a host that has trusted devices as one that has none.
    if (existing.status != secret_store::status_item_not_found) return unexpected(secretStoreError(existing.status));

    // First run with this storage: an earlier version's trusted devices come along.
    pairing::HostPairingState state;
    if (auto legacy = settings_.value(legacyPeersSetting)) {
        const auto* data = legacy->data();
        if (!data) {
            return unexpected(StartError{"The saved trusted devices could not be read because they aren't data.",
                                         "setting " + std::string(legacyPeersSetting) + " is not data"});
        }
        auto peers = coding::decode<std::vector<channel::TrustedPeer>>(*data);
        if (!peers) return unexpected(codingError("The saved trusted devices", peers.error()));
        state.peers = std::move(*peers);
    }
    // Without an old setting the empty state is stored as well, so the next load takes the first
    // branch.
    auto document = coding::encode(state);
    if (!document) return unexpected(codingError("The pairing state", document.error()));
    const auto status = secrets_.add(key, *document);
    // Wiped before the status is checked, so the encoded bytes are cleared when the add fails too.
    coding::wipeSecret(*document);
    if (status != secret_store::status_success) return unexpected(secretStoreError(status));
    // A failed add has returned above with the old list intact, and the next start tries the move
    // again.
    settings_.remove(legacyPeersSetting);
    settings_.remove(legacyInvitesSetting);
    return state;
}

std::int32_t PairingStorage::save(const pairing::HostPairingState& state) { return store_.save(state); }

}  // namespace qm::host::server
