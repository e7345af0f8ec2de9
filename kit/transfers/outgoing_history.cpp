// The history of sent files as the settings hold it: a JSON array of transfers, each with its
// state as a one-member object. Apart from the transfers' jobs, which reading it does not need.
#include "kit/transfers/outgoing_transfers.h"

#include <nlohmann/json.hpp>

#include <algorithm>

using nlohmann::json;

namespace qm::transfers {

namespace {

using State = OutgoingTransfer::State;

// Indexed by the numeric value of State in both directions, so the order must stay that of the
// enum. encodeHistory() stores these words: with one renamed, decodeHistory() refuses any saved
// history that holds the old one.
constexpr std::string_view stateNames[] = {"preparing", "sending",   "checking", "paused",
                                           "delivered", "cancelled", "failed"};

// Takes a non-negative integer however the library holds it, signed or unsigned; -1, 1.5 and "3"
// give none.
std::optional<std::uint64_t> unsignedOf(const json& value) {
    if (!value.is_number_unsigned()) {
        if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return std::uint64_t(value.get<std::int64_t>());
        return std::nullopt;
    }
    return value.get<std::uint64_t>();
}

// Any missing or mistyped member rejects the item, and with it the whole history; unknown members
// are ignored.
std::optional<OutgoingTransfer> transferFrom(const json& item) {
    if (!item.is_object()) return std::nullopt;
    OutgoingTransfer t;
    const auto text = [&](const char* key) -> const std::string* {
        const auto found = item.find(key);
        return found != item.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
    };
    const auto* id = text("id");
    const auto* device = text("device");
    const auto* name = text("name");
    const auto* phone = text("phone");
    if (!id || !device || !name || !phone) return std::nullopt;
    const auto uuid = coding::Uuid::parse(*id);
    if (!uuid) return std::nullopt;
    t.id = *uuid;
    t.device = *device;
    t.name = *name;
    t.phone = *phone;
    // A size that is absent or null means not known yet, but one that is present and not a
    // non-negative integer rejects the item.
    if (const auto size = item.find("size"); size != item.end() && !size->is_null()) {
        t.size = unsignedOf(*size);
        if (!t.size) return std::nullopt;
    }
    const auto sent = item.find("sent");
    if (sent == item.end()) return std::nullopt;
    const auto sentValue = unsignedOf(*sent);
    if (!sentValue) return std::nullopt;
    t.sent = *sentValue;
    const auto state = item.find("state");
    if (state == item.end() || !state->is_object() || state->size() != 1) return std::nullopt;
    // The one member, read through the object's own iterator (an items() proxy would be gone
    // before its key is read).
    const auto only = state->begin();
    const std::string caseName = only.key();
    const json& payload = only.value();
    const auto known = std::find(std::begin(stateNames), std::end(stateNames), caseName);
    if (known == std::end(stateNames) || !payload.is_object()) return std::nullopt;
    // The position in the table is the state: "paused" is at index 3 and gives State(3).
    t.state = State(known - std::begin(stateNames));
    if (t.state == State::failed) {
        const auto reason = payload.find("_0");
        if (reason == payload.end() || !reason->is_string()) return std::nullopt;
        t.reason = reason->get<std::string>();
    }
    return t;
}

}  // namespace

std::string_view stateName(OutgoingTransfer::State state) {
    return stateNames[int(state)];
}

// Writes the unfinished transfers first and the finished ones after them, each group in list
// order, so a mixed list comes back regrouped.
std::string OutgoingTransfers::encodeHistory(const std::vector<OutgoingTransfer>& transfers) {
    std::vector<const OutgoingTransfer*> unfinished, finished;
    for (const auto& t : transfers) (t.finished() ? finished : unfinished).push_back(&t);
    // Drops the oldest from the front: with finishedKept + 2 finished entries the first two go.
    // The size test keeps the subtraction from reaching before begin().
    if (finished.size() > finishedKept) finished.erase(finished.begin(), finished.end() - finishedKept);
    json out = json::array();
    for (const auto* part : {&unfinished, &finished}) {
        for (const auto* t : *part) {
            json item = {{"id", t->id.text()}, {"device", t->device}, {"name", t->name},
                         {"phone", t->phone}, {"sent", t->sent}};
            if (t->size) item["size"] = *t->size;
            json payload = json::object();
            if (t->state == State::failed) payload["_0"] = t->reason;
            item["state"] = {{std::string(stateNames[int(t->state)]), payload}};
            out.push_back(std::move(item));
        }
    }
    // File names need not be valid UTF-8, and the default handler would throw on them; this one
    // writes a replacement character instead.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// All or nothing: one bad item gives none, not a shorter list. Parsing runs without exceptions, so
// malformed text arrives as a discarded value.
std::optional<std::vector<OutgoingTransfer>> OutgoingTransfers::decodeHistory(std::string_view text) {
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
    std::vector<OutgoingTransfer> out;
    for (const auto& item : parsed) {
        auto t = transferFrom(item);
        if (!t) return std::nullopt;
        out.push_back(std::move(*t));
    }
    return out;
}

}  // namespace qm::transfers
