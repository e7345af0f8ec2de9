// What the host can stream and how: displays, windows, the chosen source, the quality asked
// for, and display thumbnails. Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/json_coding.h"

namespace qm::wire {

struct DisplayInfo {
    std::uint32_t id = 0;
    std::string name;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    bool isVirtual = false;

    static constexpr std::string_view codingName = "DisplayInfo";
    static constexpr auto codingFields() {
        using Self = DisplayInfo;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("name", name), QM_FIELD("pixelWidth", pixelWidth),
                                 QM_FIELD("pixelHeight", pixelHeight), QM_FIELD("isVirtual", isVirtual));
    }
    QM_RECORD_EQUALITY(DisplayInfo)
};

struct WindowInfo {
    std::uint32_t id = 0;
    std::string app;
    std::string title;
    std::int64_t width = 0;
    std::int64_t height = 0;

    static constexpr std::string_view codingName = "WindowInfo";
    static constexpr auto codingFields() {
        using Self = WindowInfo;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("app", app), QM_FIELD("title", title),
                                 QM_FIELD("width", width), QM_FIELD("height", height));
    }
    QM_RECORD_EQUALITY(WindowInfo)
};

// A display or a window, by id. JSON: {"display":{"_0":5}} or {"window":{"_0":7}}.
struct StreamSource {
    enum class Kind { display, window };
    Kind kind = Kind::display;
    std::uint32_t id = 0;

    static constexpr StreamSource display(std::uint32_t id) { return {Kind::display, id}; }
    static constexpr StreamSource window(std::uint32_t id) { return {Kind::window, id}; }
    static constexpr std::array<std::string_view, 2> caseNames{"display", "window"};

    friend constexpr bool operator==(const StreamSource&, const StreamSource&) = default;
};

void describe(std::string& out, const StreamSource& value);

enum class StreamQuality { automatic, high, balanced, dataSaver };

struct SourceThumbnail {
    std::uint32_t displayID = 0;
    std::vector<std::uint8_t> jpeg;

    static constexpr std::string_view codingName = "SourceThumbnail";
    static constexpr auto codingFields() {
        using Self = SourceThumbnail;
        return coding::fieldList(QM_FIELD("displayID", displayID), QM_FIELD("jpeg", jpeg));
    }
    QM_RECORD_EQUALITY(SourceThumbnail)
};

}  // namespace qm::wire

namespace qm::coding {

template <>
struct EnumNames<wire::StreamQuality> {
    static constexpr std::array<std::string_view, 4> names{"automatic", "high", "balanced", "dataSaver"};
};

template <>
struct Coding<wire::StreamSource> {
    static void write(Writer& w, const wire::StreamSource& v);
    static wire::StreamSource read(Reader& r);
};

}  // namespace qm::coding

template <>
struct std::hash<qm::wire::StreamSource> {
    std::size_t operator()(const qm::wire::StreamSource& s) const {
        std::size_t seed = static_cast<std::size_t>(s.kind);
        qm::coding::hashCombine(seed, s.id);
        return seed;
    }
};
