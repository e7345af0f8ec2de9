// Texts as the bytes the wire reads and writes, and back.
#pragma once

#include <string>
#include <string_view>

#include "kit/coding/json_coding.h"

namespace qm::wire {

inline coding::Bytes bytes(std::string_view s) { return coding::Bytes(s.begin(), s.end()); }
inline std::string str(const coding::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace qm::wire
