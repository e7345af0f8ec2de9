// The file-manager extension's hand-in: "quillmere-host://send?file=/a&file=/b" names the files
// to send to a phone. Only absolute paths are taken; nothing here looks at the files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::host::app {

// The paths a send URL names, in order (duplicates kept); empty for any other URL.
std::vector<std::string> sendUrlFiles(std::string_view url);

}  // namespace qm::host::app
