// The pairing state in the secret store (item "state-v1" of "app.quillmere.host.pairing"),
// read once at start and replaced after every change. The first load of a host that kept its
// trusted devices in the setting "app.quillmere.host.trustedPeers" moves that list into the new
// item and only then removes the old settings. Main executor.
#pragma once

#include "kit/coding/expected.h"
#include "kit/pairing/host_pairing_state.h"
#include "kit/pairing/pairing_state_store.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qm::settings {
class SettingsStore;
}

namespace qm::host::server {

// A failure for the status line (`shown`) and for the log (`full`, which adds the detail).
struct StartError {
    std::string shown;
    std::string full;
};

// The words for a secret-store status: what it means and its number.
StartError secretStoreError(std::int32_t status);

class PairingStorage {
public:
    static constexpr std::string_view legacyPeersSetting = "app.quillmere.host.trustedPeers";
    static constexpr std::string_view legacyInvitesSetting = "pairingInvites";

    PairingStorage(secret_store::SecretStore& secrets, settings::SettingsStore& settings,
                   std::filesystem::path sideDirectory, std::function<void(std::string_view)> log);

    // The stored state; on the first run the (migrated) state, now stored. An item that does
    // not decode is an error and is left as it is.
    Expected<pairing::HostPairingState, StartError> load();
    // The secret store's status (0 on success); never creates the item.
    std::int32_t save(const pairing::HostPairingState& state);

private:
    secret_store::SecretStore& secrets_;
    settings::SettingsStore& settings_;
    pairing::PairingStateStore store_;
};

}  // namespace qm::host::server
