/*
 * Keeps each hidden text as one secret-store item, addressed by the service and the snippet's id,
 * so saving, loading and removing with the same id meet at the same item. The text goes in as the
 * raw bytes given; only loading repairs it.
 */
#include "kit/input/snippet.h"

#include "kit/text/text_rules.h"

#include <span>

namespace qm::input {

Expected<Done, channel::KeychainError> HiddenSnippetStore::save(std::string_view text, const coding::Uuid& id) {
    // One write replaces the item; deleting first would lose the old text when the write failed.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const auto status = store_->write(channel::keychainItemQuery(id, service_), bytes);
    if (status != secret_store::status_success) return unexpected(channel::KeychainError{status});
    return Done{};
}

std::optional<std::string> HiddenSnippetStore::load(const coding::Uuid& id, std::string_view) const {
    const auto item = store_->read(channel::keychainItemQuery(id, service_));
    if (item.status != secret_store::status_success) return std::nullopt;
    // The length comes from the stored data, so a zero byte inside the text does not end the view
    // early.
    return text::repairedUtf8(std::string_view(reinterpret_cast<const char*>(item.data.data()), item.data.size()));
}

void HiddenSnippetStore::remove(const coding::Uuid& id) { store_->remove(channel::keychainItemQuery(id, service_)); }

}  // namespace qm::input
