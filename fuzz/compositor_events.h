// Fuzz input read as a compositor's events, one after another: a byte naming the event, then its
// arguments (32-bit values in the machine's order, strings ended by a zero byte, as Wayland
// carries them). What runs out reads as zeros and empty strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

struct CompositorEvents {
    const std::uint8_t* data;
    std::size_t size;

    bool more() const { return size > 0; }
    std::uint8_t byte() {
        if (!size) return 0;
        --size;
        return *data++;
    }
    std::uint32_t value() {
        std::uint32_t v = 0;
        const std::size_t n = size < sizeof v ? size : sizeof v;
        std::memcpy(&v, data, n);
        data += n;
        size -= n;
        return v;
    }
    std::string text() {
        const void* end = std::memchr(data, 0, size);
        const std::size_t n = end ? std::size_t(static_cast<const std::uint8_t*>(end) - data) : size;
        std::string out(reinterpret_cast<const char*>(data), n);
        data += n + (end ? 1 : 0);
        size -= n + (end ? 1 : 0);
        return out;
    }
};
