// The names plain text goes by on a clipboard: the MIME types of Wayland desktops and the X
// selection targets that Xwayland and older programs offer. Header-only.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform_clipboard {

// What our text is offered as, and the order text is best read in of what is offered: UTF-8
// said outright, the X target that means UTF-8, then text whose encoding goes unsaid.
inline constexpr std::array<const char*, 5> textTypes{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                                      "STRING", "TEXT"};

// The type text is best read in, of those offered; nothing when none of them is one we read.
inline std::optional<std::string> textTypeOf(const std::vector<std::string>& offered) {
    for (const char* wanted : textTypes)
        if (std::find(offered.begin(), offered.end(), wanted) != offered.end()) return std::string(wanted);
    return std::nullopt;
}

// Whether `types` hold a plain text form (text/plain in any character set, or an X name).
inline bool offersText(const std::vector<std::string>& types) {
    return std::any_of(types.begin(), types.end(), [](std::string_view type) {
        return type.substr(0, 10) == "text/plain" || type == "UTF8_STRING" || type == "STRING" || type == "TEXT";
    });
}

}  // namespace qm::platform_clipboard
