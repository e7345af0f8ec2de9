// Fills any catalogue value with distinctive contents, driven by the types' own field lists, so
// tests cover every kind and every field without naming them.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kit/wire/wire_message.h"

namespace qm::wire::testing {

// Every generated text starts with this marker, so a log line can be searched for any of them.
inline constexpr std::string_view textMarker = "s3cr\xc3\xa9t-";

struct SampleOptions {
    bool fillOptionals = true;
    int seed = 1;
};

template <class T>
T sample(const SampleOptions& o);

template <class T>
struct Sampler {
    static T make(const SampleOptions& o) {
        if constexpr (std::is_same_v<T, bool>) {
            return o.seed % 2 == 1;
        } else if constexpr (std::is_integral_v<T>) {
            // Extremes catch narrowing and sign mistakes.
            return o.seed % 2 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
        } else if constexpr (std::is_same_v<T, double>) {
            return 0.1 * o.seed + 1e-9;
        } else if constexpr (std::is_same_v<T, std::string>) {
            return std::string(textMarker) + std::to_string(o.seed);
        } else if constexpr (std::is_same_v<T, coding::Date>) {
            return coding::Date{-12.5 + o.seed};
        } else if constexpr (std::is_same_v<T, coding::Uuid>) {
            coding::Uuid id;
            for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(0xA0 + i + o.seed);
            return id;
        } else if constexpr (std::is_same_v<T, coding::Bytes>) {
            return coding::Bytes{0xF0, 0x0D, static_cast<std::uint8_t>(o.seed), 0xFF, 0x00};
        } else if constexpr (coding::IsOptional<T>::value) {
            if (!o.fillOptionals) return std::nullopt;
            return sample<typename T::value_type>(o);
        } else if constexpr (coding::IsVector<T>::value) {
            SampleOptions next = o;
            next.seed = o.seed + 1;
            return T{sample<typename T::value_type>(o), sample<typename T::value_type>(next)};
        } else if constexpr (coding::StringEnum<T>) {
            return static_cast<T>(coding::EnumNames<T>::names.size() - 1 - static_cast<std::size_t>(o.seed % 2));
        } else if constexpr (coding::Record<T>) {
            T out{};
            int seed = o.seed;
            auto one = [&](const auto& fd) {
                using M = std::remove_cvref_t<decltype(out.*(fd.member))>;
                SampleOptions fieldOptions = o;
                fieldOptions.seed = seed++;
                out.*(fd.member) = sample<M>(fieldOptions);
            };
            T::codingFields().forEach(one);
            return out;
        } else if constexpr (std::is_same_v<T, DevicePermissions>) {
            return DevicePermissions(o.seed % 2, true, false, true, o.seed % 3 == 0, false, true);
        } else if constexpr (std::is_same_v<T, KeyModifiers>) {
            return KeyModifiers(static_cast<std::uint8_t>(0xC0 | o.seed));
        } else if constexpr (std::is_same_v<T, MouseButton>) {
            return static_cast<MouseButton>(o.seed % 3);
        } else if constexpr (std::is_same_v<T, StreamSource>) {
            return StreamSource::window(4000000000u + static_cast<std::uint32_t>(o.seed));
        } else {
            static_assert(sizeof(T) == 0, "no sample for this type");
        }
    }
};

template <class T>
T sample(const SampleOptions& o) {
    return Sampler<T>::make(o);
}

template <std::size_t I>
WireMessage sampleMessage(const SampleOptions& o) {
    return WireMessage(sample<std::variant_alternative_t<I, WireMessageKinds>>(o));
}

template <std::size_t... I>
std::vector<WireMessage> allSamples(const SampleOptions& o, std::index_sequence<I...>) {
    return {sampleMessage<I>(o)...};
}

// One message of every kind, in catalogue order.
inline std::vector<WireMessage> everyKind(const SampleOptions& o) {
    return allSamples(o, std::make_index_sequence<WireMessage::kindCount>{});
}

}  // namespace qm::wire::testing
