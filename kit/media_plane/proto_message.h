// A schema-less reader and writer of the Protocol Buffers wire format, enough for the media
// blobs: wire types 0 (varint), 1 (64-bit), 2 (length-delimited) and 5 (32-bit); groups are
// refused and varints are at most 10 bytes. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/rfb_error.h"

namespace qm::mediaplane {

struct ProtoWriter {
    std::vector<std::uint8_t> data;

    void varint(std::uint64_t field, std::uint64_t value);
    void bytes(std::uint64_t field, std::span<const std::uint8_t> value);
    void bytes(std::uint64_t field, std::string_view text);
    void message(std::uint64_t field, const ProtoWriter& nested) { bytes(field, nested.data); }
};

struct ProtoMessage {
    struct Varint { std::uint64_t value; friend bool operator==(const Varint&, const Varint&) = default; };
    struct Fixed64 { std::vector<std::uint8_t> raw; friend bool operator==(const Fixed64&, const Fixed64&) = default; };
    struct Bytes { std::vector<std::uint8_t> value; friend bool operator==(const Bytes&, const Bytes&) = default; };
    struct Fixed32 { std::vector<std::uint8_t> raw; friend bool operator==(const Fixed32&, const Fixed32&) = default; };
    using Value = std::variant<Varint, Fixed64, Bytes, Fixed32>;

    struct Field {
        std::uint64_t number = 0;
        Value value;
        friend bool operator==(const Field&, const Field&) = default;
    };

    std::vector<Field> fields;

    // "Message too short", "protobuf varint", "protobuf wire type " and the number.
    static Expected<ProtoMessage, rfb::RFBError> parse(std::span<const std::uint8_t> data);

    // The first field with the number becomes the varint, whatever it was; else one is appended.
    void setVarint(std::uint64_t field, std::uint64_t value);
    std::vector<std::uint8_t> encoded() const;
    // The first varint field with the number (fields of other kinds are passed over).
    std::optional<std::uint64_t> varint(std::uint64_t field) const;
    // The first length-delimited field with the number, parsed; nothing when it does not parse.
    std::optional<ProtoMessage> message(std::uint64_t field) const;

    friend bool operator==(const ProtoMessage& a, const ProtoMessage& b) { return a.encoded() == b.encoded(); }
};

}  // namespace qm::mediaplane
