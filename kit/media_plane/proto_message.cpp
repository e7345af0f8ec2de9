/*
 * Turns protobuf wire bytes into a flat list of numbered fields and back, without a schema.
 * Parsing goes one level deep: a length-delimited field stays raw bytes until message() parses it
 * in turn. Field order, duplicates and unknown numbers survive a parse and re-encode, so a caller
 * can change one varint and pass the rest on. Every key, length and integer goes through the same
 * pair of varint helpers.
 */
#include "kit/media_plane/proto_message.h"

#include <string>

namespace qm::mediaplane {

using rfb::RFBError;

namespace {

void putVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        // Seven bits go out at a time, lowest first, with the top bit marking that more follow:
        // 300 becomes 0xAC 0x02.
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Advances `at` past the bytes it reads, so successive calls walk through the data.
Expected<std::uint64_t, RFBError> readVarint(std::span<const std::uint8_t> data, std::size_t& at) {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        if (at >= data.size()) return unexpected(RFBError::protocolError("Message too short"));
        const std::uint8_t b = data[at++];
        value |= std::uint64_t{b & 0x7Fu} << shift;
        if ((b & 0x80) == 0) return value;
        // Shift 63 is the tenth byte. Refusing a continuation here keeps the next shift from
        // reaching 70, which is undefined for a 64-bit value.
        if (shift == 63) return unexpected(RFBError::protocolError("protobuf varint"));
    }
}

}  // namespace

void ProtoWriter::varint(std::uint64_t field, std::uint64_t value) {
    // The key holds the field number above three bits of wire type: field 5 gives 40 here and 42
    // in bytes().
    putVarint(data, field * 8);
    putVarint(data, value);
}

void ProtoWriter::bytes(std::uint64_t field, std::span<const std::uint8_t> value) {
    putVarint(data, field * 8 + 2);
    putVarint(data, value.size());
    data.insert(data.end(), value.begin(), value.end());
}

void ProtoWriter::bytes(std::uint64_t field, std::string_view text) {
    bytes(field, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Expected<ProtoMessage, RFBError> ProtoMessage::parse(std::span<const std::uint8_t> data) {
    ProtoMessage m;
    std::size_t at = 0;
    auto tooShort = [] { return unexpected(RFBError::protocolError("Message too short")); };
    while (at < data.size()) {
        auto key = readVarint(data, at);
        if (!key) return unexpected(key.error());
        Field f;
        f.number = *key >> 3;
        const unsigned wireType = static_cast<unsigned>(*key & 7);
        switch (wireType) {
        case 0: {
            auto v = readVarint(data, at);
            if (!v) return unexpected(v.error());
            f.value = Varint{*v};
            break;
        }
        case 1:
            // `at` never passes the end, so this subtraction cannot wrap below zero.
            if (data.size() - at < 8) return tooShort();
            f.value = Fixed64{{data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + 8)}};
            at += 8;
            break;
        case 2: {
            auto length = readVarint(data, at);
            if (!length) return unexpected(length.error());
            // The length is compared with what remains, not added to `at` first, because a length
            // near 2^64 would overflow the sum and pass the test.
            if (*length > data.size() - at) return tooShort();
            f.value = Bytes{{data.begin() + static_cast<std::ptrdiff_t>(at),
                             data.begin() + static_cast<std::ptrdiff_t>(at + *length)}};
            at += *length;
            break;
        }
        case 5:
            if (data.size() - at < 4) return tooShort();
            f.value = Fixed32{{data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + 4)}};
            at += 4;
            break;
        default:
            return unexpected(RFBError::protocolError("protobuf wire type " + std::to_string(wireType)));
        }
        m.fields.push_back(std::move(f));
    }
    return m;
}

// Later fields with the same number stay as they are; varint() still returns the new value because
// it takes the first match.
void ProtoMessage::setVarint(std::uint64_t field, std::uint64_t value) {
    for (Field& f : fields)
        if (f.number == field) {
            f.value = Varint{value};
            return;
        }
    fields.push_back(Field{field, Varint{value}});
}

// Keys and lengths are written in their shortest form, so input that used longer varints comes
// back with different bytes but the same fields. Equality of messages compares this output and
// therefore ignores such differences.
std::vector<std::uint8_t> ProtoMessage::encoded() const {
    std::vector<std::uint8_t> out;
    for (const Field& f : fields) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, Varint>) {
                    putVarint(out, f.number * 8);
                    putVarint(out, v.value);
                } else if constexpr (std::is_same_v<T, Fixed64>) {
                    putVarint(out, f.number * 8 + 1);
                    out.insert(out.end(), v.raw.begin(), v.raw.end());
                } else if constexpr (std::is_same_v<T, Bytes>) {
                    putVarint(out, f.number * 8 + 2);
                    putVarint(out, v.value.size());
                    out.insert(out.end(), v.value.begin(), v.value.end());
                } else {
                    putVarint(out, f.number * 8 + 5);
                    out.insert(out.end(), v.raw.begin(), v.raw.end());
                }
            },
            f.value);
    }
    return out;
}

std::optional<std::uint64_t> ProtoMessage::varint(std::uint64_t field) const {
    for (const Field& f : fields)
        if (f.number == field)
            if (auto* v = std::get_if<Varint>(&f.value)) return v->value;
    return std::nullopt;
}

std::optional<ProtoMessage> ProtoMessage::message(std::uint64_t field) const {
    for (const Field& f : fields)
        if (f.number == field)
            if (auto* v = std::get_if<Bytes>(&f.value)) {
                // The first length-delimited match decides: if it does not parse, later ones are
                // not tried. An empty value parses to a message without fields.
                auto parsed = parse(v->value);
                if (!parsed) return std::nullopt;
                return std::move(*parsed);
            }
    return std::nullopt;
}

}  // namespace qm::mediaplane
