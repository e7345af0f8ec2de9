// Per-kind coding, equality and text operations of the catalogue. Declared here, defined in
// kind_ops_impl.h and instantiated once per kind in the group's .cpp, so the catalogue's table
// does not compile every kind's coder in one unit.
#pragma once

#include <string>

#include "kit/coding/json_coding.h"

namespace qm::wire::detail {

template <class K>
void writePayload(coding::Writer& w, const K& kind);
template <class K>
K readPayload(coding::Reader& r);
template <class K>
bool payloadsEqual(const K& a, const K& b);
template <class K>
std::string generalText(const K& kind);
template <class K>
std::string logText(const K& kind);

// First 8 hexadecimal digits of an id, for logs.
std::string shortID(const coding::Uuid& id);

}  // namespace qm::wire::detail
