// Keeps the host pairing state as one JSON document in the secret store: item "state-v1" of the
// service "app.quillmere.host.pairing". Loading adds the empty state when there is none; saving
// replaces the existing item. A saved grant book that could not be read is copied to a private
// side file before the first save that would drop it. Holds no state besides its settings;
// the host calls it on its main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/coding/expected.h"
#include "kit/pairing/host_pairing_state.h"
#include "platform/secret_store/secret_store.h"

namespace qm::pairing {

class PairingStateStore {
public:
    static constexpr std::string_view service = "app.quillmere.host.pairing";
    static constexpr std::string_view account = "state-v1";
    static constexpr std::string_view sideFileName = "pairing-grants-unreadable.json";
    static constexpr std::string_view keptAsideLog = "grants: saved state unreadable, kept aside";

    // A failed load: the store's status, or a document that does not read (with the member path).
    using LoadError = std::variant<std::int32_t, coding::CodingError>;

    // `sideDirectory` is where an unreadable grant book is kept aside; `log` receives host log lines.
    PairingStateStore(secret_store::SecretStore& store, std::filesystem::path sideDirectory,
                      std::function<void(std::string_view)> log = {});

    // The stored state; the empty state (now stored) when there is none.
    Expected<HostPairingState, LoadError> load();
    // Replaces the stored document; the store's status (status_item_not_found when it was never
    // loaded, or a failure to keep an unreadable grant book aside, reported as status_io).
    std::int32_t save(const HostPairingState& state);

    std::filesystem::path sideFile() const { return sideDirectory_ / sideFileName; }

private:
    secret_store::ItemKey key() const { return {std::string(service), std::string(account), {}}; }
    bool keepAside(const coding::Bytes& value);

    secret_store::SecretStore& store_;
    std::filesystem::path sideDirectory_;
    std::function<void(std::string_view)> log_;
    std::optional<coding::Bytes> keptAside_;  // what this store already kept aside
};

}  // namespace qm::pairing
