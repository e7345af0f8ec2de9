// JSON of an enumeration with payloads held as a std::variant of records: each alternative is a
// record whose codingName is its case name, written as {"<case>": {<fields>}} and read back with
// the coder's one-key rule (no known case name, or more than one, is refused with
// coding::invalidKeyCountText). Header-only; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include "kit/coding/json_coding.h"

namespace qm::input {

template <class... Cases>
void writePayloadCase(coding::Writer& w, const std::variant<Cases...>& value) {
    std::visit(
        [&](const auto& payload) {
            using Case = std::decay_t<decltype(payload)>;
            coding::Writer fields = w.enumCase(Case::codingName);
            coding::writeFields(fields, payload);
        },
        value);
}

namespace detail {
template <class Variant, std::size_t... I>
Variant readPayloadAt(std::size_t index, coding::Reader& payload, std::index_sequence<I...>) {
    Variant out;
    (void)((index == I ? (out = coding::Coding<std::variant_alternative_t<I, Variant>>::read(payload), true) : false) ||
           ...);
    return out;
}
}  // namespace detail

template <class Variant>
struct PayloadCaseNames;
template <class... Cases>
struct PayloadCaseNames<std::variant<Cases...>> {
    static constexpr std::array<std::string_view, sizeof...(Cases)> names{Cases::codingName...};
};

// The case named by the object's one known member; the first case's default after a refusal.
template <class Variant>
Variant readPayloadCase(coding::Reader& r) {
    auto found = r.enumCase(PayloadCaseNames<Variant>::names);
    if (!found) return {};
    return detail::readPayloadAt<Variant>(found->first, found->second,
                                          std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// Same case and equal payloads.
template <class... Cases>
std::size_t payloadCaseHash(const std::variant<Cases...>& value) {
    std::size_t seed = 0;
    coding::hashCombine(seed, value.index());
    std::visit([&](const auto& payload) { coding::hashCombine(seed, coding::recordHash(payload)); }, value);
    return seed;
}

}  // namespace qm::input
