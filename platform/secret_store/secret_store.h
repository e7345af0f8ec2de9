// A store of small secret items (keys, passwords), found by service and account, standing where
// the platform keychain stood. Status codes keep the keychain's numbering so that the stores
// built on it pass them on unchanged. Implementations say which threads may call them.
#pragma once

#include "platform/crypto/crypto.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::secret_store {

inline constexpr std::int32_t status_success = 0;
inline constexpr std::int32_t status_item_not_found = -25300;
inline constexpr std::int32_t status_duplicate_item = -25299;
inline constexpr std::int32_t status_interaction_not_allowed = -25308;
inline constexpr std::int32_t status_decode = -26275;
inline constexpr std::int32_t status_param = -50;
// The store's medium failed (a file could not be read, written or renamed).
inline constexpr std::int32_t status_io = -36;

// Which item: a service (the owning store), an account (the record within it) and an optional
// access group that holds a separate copy readable by other programs of the same user.
struct ItemKey {
    std::string service;
    std::string account;
    std::string accessGroup;  // empty: the program's own item
};

struct ReadResult {
    std::int32_t status = status_success;  // status_item_not_found when nothing is stored
    crypto::SecretBytes data;               // the item's bytes when status is success
};

struct ListResult {
    std::int32_t status = status_success;
    std::vector<std::string> accounts;  // sorted
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The item's bytes; status_item_not_found is "nothing stored", any other non-zero status a
    // failed read.
    virtual ReadResult read(const ItemKey& key) const = 0;
    // Stores the bytes under the key, replacing any earlier item as one step.
    virtual std::int32_t write(const ItemKey& key, crypto::ByteView data) = 0;
    // Creates the item; status_duplicate_item, and nothing changed, when it already exists.
    virtual std::int32_t add(const ItemKey& key, crypto::ByteView data) = 0;
    // Replaces an existing item's bytes; status_item_not_found, and nothing created, when there
    // is none.
    virtual std::int32_t update(const ItemKey& key, crypto::ByteView data) = 0;
    // Deletes the item; status_item_not_found when there was none.
    virtual std::int32_t remove(const ItemKey& key) = 0;
    // The accounts that hold an item under the service (and access group).
    virtual ListResult list(std::string_view service, std::string_view accessGroup = {}) const = 0;
};

}  // namespace qm::secret_store
