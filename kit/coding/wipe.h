// Overwrites secret texts and byte strings before their memory is released. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::coding {

void wipeSecret(std::string& text);
void wipeSecret(std::vector<std::uint8_t>& bytes);

template <class T>
void wipeSecret(std::vector<T>& values) {
    for (auto& v : values) wipeSecret(v);
}

template <class T>
void wipeSecret(std::optional<T>& value) {
    if (value) wipeSecret(*value);
}

}  // namespace qm::coding
