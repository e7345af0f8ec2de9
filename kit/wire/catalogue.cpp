// The catalogue's tables: wire keys by position, and per-position coders built from the kind
// list, so nothing here names a kind.
#include <array>
#include <unordered_map>
#include <utility>

#include "kit/wire/kind_ops.h"
#include "kit/wire/wire_message.h"

namespace qm::wire {

namespace {

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> keysOf(std::index_sequence<I...>) {
    return {std::variant_alternative_t<I, WireMessageKinds>::codingName...};
}
constexpr auto wireKeys = keysOf(std::make_index_sequence<WireMessage::kindCount>{});

// Gives a message even when the payload could not be read. The failure stays in the read session,
// which decode asks afterwards.
template <std::size_t I>
WireMessage readAt(coding::Reader& payload) {
    return WireMessage(detail::readPayload<std::variant_alternative_t<I, WireMessageKinds>>(payload));
}

using Reading = WireMessage (*)(coding::Reader&);
template <std::size_t... I>
constexpr std::array<Reading, sizeof...(I)> readersOf(std::index_sequence<I...>) {
    return {&readAt<I>...};
}
// Turns an index known only at run time into a call of the readAt made for that kind. It has the
// same length and order as wireKeys, so one index serves both.
constexpr auto readers = readersOf(std::make_index_sequence<WireMessage::kindCount>{});

// Built on the first call, which the language makes thread-safe for a local static. The views it
// holds stay valid because wireKeys is a constant. If two kinds shared a key, emplace would keep
// the earlier one.
const std::unordered_map<std::string_view, std::size_t>& keyIndex() {
    static const auto index = [] {
        std::unordered_map<std::string_view, std::size_t> out;
        for (std::size_t i = 0; i < wireKeys.size(); ++i) out.emplace(wireKeys[i], i);
        return out;
    }();
    return index;
}

}  // namespace

WireMessage::WireMessage(const WireMessage&) = default;
WireMessage::WireMessage(WireMessage&&) noexcept(std::is_nothrow_move_constructible_v<WireMessageKinds>) = default;
WireMessage& WireMessage::operator=(const WireMessage&) = default;
WireMessage& WireMessage::operator=(WireMessage&&) noexcept(std::is_nothrow_move_assignable_v<WireMessageKinds>) =
    default;
WireMessage::~WireMessage() = default;

std::string_view WireMessage::wireKeyAt(std::size_t index) { return index < wireKeys.size() ? wireKeys[index] : ""; }

std::optional<std::size_t> WireMessage::kindForWireKey(std::string_view key) {
    auto it = keyIndex().find(key);
    if (it == keyIndex().end()) return std::nullopt;
    return it->second;
}

Expected<coding::Bytes, coding::CodingError> WireMessage::encode() const {
    coding::WriteSession session;
    coding::Writer root = session.root();
    std::visit(
        [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            coding::Writer payload = root.enumCase(K::codingName);
            detail::writePayload(payload, kind);
        },
        value_);
    return session.finish();
}

// The session is asked for errors three times: after parsing, after picking the kind and after
// reading the payload.
Expected<WireMessage, coding::CodingError> WireMessage::decode(coding::ByteView json) {
    coding::ReadSession session(json);
    if (session.failed()) return unexpected(session.error());
    coding::Reader root = session.root();
    auto picked = root.enumCase(wireKeys);
    if (!picked) return unexpected(session.error());
    // picked->first is the key's position in wireKeys, so it selects the matching reader;
    // picked->second reads that kind's payload.
    WireMessage message = readers[picked->first](picked->second);
    // Must come after the payload is read: without it a half-filled message would be returned as a
    // good one.
    if (session.failed()) return unexpected(session.error());
    return message;
}

std::string WireMessage::logDescription() const {
    return std::visit([](const auto& kind) { return detail::logText(kind); }, value_);
}

// Not for logs: generalText is the form KeyDown uses once its key code may be shown.
std::string WireMessage::description() const {
    return std::visit([](const auto& kind) { return detail::generalText(kind); }, value_);
}

bool operator==(const WireMessage& a, const WireMessage& b) {
    // Comparing the indices first keeps std::get below from throwing on a different kind.
    if (a.value_.index() != b.value_.index()) return false;
    return std::visit(
        [&](const auto& left) {
            using K = std::decay_t<decltype(left)>;
            return detail::payloadsEqual(left, std::get<K>(b.value_));
        },
        a.value_);
}

std::string detail::shortID(const coding::Uuid& id) { return id.text().substr(0, 8); }

}  // namespace qm::wire
