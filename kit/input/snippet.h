// A named piece of text that a remote-control deck types on the controlled computer, and the
// store of hidden snippets' texts. A hidden snippet's record never carries its text: the text
// lives in the secret store, one item per snippet (service chosen by the caller, the snippet's
// UUID as account). Snippet is a plain value; HiddenSnippetStore holds only its service and a
// shared store and is as thread-safe as that store (the file store: any thread).
//
// This platform has no user-presence check for stored items, which is the case where the item
// is kept with the device-unlocked protection alone: a hidden text is protected by the secret
// store's file permissions (0600 in a 0700 folder), `load` never prompts and its reason is not
// used. Snippet texts are never logged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/channel/identity_store.h"
#include "kit/coding/expected.h"
#include "kit/coding/json_coding.h"
#include "platform/secret_store/secret_store.h"

namespace qm::input {

struct Snippet {
    coding::Uuid id;                  // also the secret-store account of a hidden snippet's text
    std::string name;
    std::optional<std::string> text;  // absent for a hidden snippet
    bool hidden = false;

    // A hidden snippet keeps no text, whatever was passed.
    static Snippet make(const coding::Uuid& id, std::string name, std::optional<std::string> text, bool hidden) {
        if (hidden) text.reset();
        return {id, std::move(name), std::move(text), hidden};
    }

    static constexpr std::string_view codingName = "Snippet";
    static constexpr auto codingFields() {
        using Self = Snippet;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("name", name), QM_FIELD("text", text),
                                 QM_FIELD("hidden", hidden));
    }
    QM_RECORD_EQUALITY(Snippet)
};

class HiddenSnippetStore {
public:
    HiddenSnippetStore(std::string service, std::shared_ptr<secret_store::SecretStore> store)
        : service_(std::move(service)), store_(std::move(store)) {}

    const std::string& service() const { return service_; }

    // Replaces the text of `id` in one step: a failed write leaves the earlier text in place.
    Expected<Done, channel::KeychainError> save(std::string_view text, const coding::Uuid& id);
    // The text (invalid UTF-8 replaced by U+FFFD); nothing when there is none or the store fails.
    std::optional<std::string> load(const coding::Uuid& id, std::string_view reason) const;
    // Removes the text of `id`; reports nothing.
    void remove(const coding::Uuid& id);

private:
    std::string service_;
    std::shared_ptr<secret_store::SecretStore> store_;
};

}  // namespace qm::input

namespace qm::coding {
// As the record's fields, except that a hidden snippet read with a "text" member drops it, so a
// hidden text that reached a stored record is never written back in the clear.
template <>
struct Coding<input::Snippet> {
    static void write(Writer& w, const input::Snippet& v) { writeFields(w, v); }
    static input::Snippet read(Reader& r) {
        input::Snippet out;
        readFields(r, out);
        if (out.hidden) out.text.reset();
        return out;
    }
};
}  // namespace qm::coding
