// A text made safe inside markup (XML element content and attribute values, a notification
// body): the five characters markup reads as syntax replaced by their predefined entities, every
// other byte as it is. Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qm::markup_text {

// `&`, `<`, `>`, `"` and `'` as `&amp;`, `&lt;`, `&gt;`, `&quot;` and `&apos;`.
std::string escaped(std::string_view text);

}  // namespace qm::markup_text
