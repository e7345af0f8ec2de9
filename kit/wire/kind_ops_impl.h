// Definitions behind kind_ops.h; include only from a group's .cpp.
#pragma once

#include <tuple>

#include "kit/wire/kind_ops.h"

namespace qm::wire::detail {

template <class K>
void writePayload(coding::Writer& w, const K& kind) {
    coding::writeFields(w, kind);
}

template <class K>
K readPayload(coding::Reader& r) {
    // Value-initialised, so readFields starts from the member defaults and not from indeterminate
    // values; K must be default constructible.
    K out{};
    coding::readFields(r, out);
    return out;
}

template <class K>
bool payloadsEqual(const K& a, const K& b) {
    return coding::recordsEqual(a, b);
}

template <class K>
std::string generalText(const K& kind) {
    std::string out(K::codingName);
    // The field count is a compile-time constant, so a kind without fields prints as its bare
    // codingName, with no "()".
    if constexpr (decltype(K::codingFields())::size > 0) {
        out += "(";
        coding::describeFields(out, kind);
        out += ")";
    }
    return out;
}

template <class K>
std::string logText(const K& kind) {
    // Chosen at compile time by whether K has a logDescription. Without one the log falls back to
    // generalText, which describes the fields, so a kind with a secret must declare its own.
    if constexpr (requires { kind.logDescription(); }) return kind.logDescription();
    else return generalText(kind);
}

}  // namespace qm::wire::detail

#define QM_WIRE_INSTANTIATE(K)                                                                \
    template void qm::wire::detail::writePayload<K>(::qm::coding::Writer&, const K&);       \
    template K qm::wire::detail::readPayload<K>(::qm::coding::Reader&);                     \
    template bool qm::wire::detail::payloadsEqual<K>(const K&, const K&);                   \
    template std::string qm::wire::detail::generalText<K>(const K&);                        \
    template std::string qm::wire::detail::logText<K>(const K&)
