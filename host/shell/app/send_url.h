// The file-manager extension's hand-in: "quillmere-host://send?file=/a&file=/b" names the files
// to send to a phone. Only absolute paths are taken; nothing here looks at the files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::host::app {

// The paths a send URL names, in order (duplicates kept); empty for any other URL.
std::vector<std::string> sendUrlFiles(std::string_view url);

// What a later launch's send URL hands to file sending: any program on this computer can open
// the URL, so only the regular files it names are taken (a link to one is followed). `log` is
// told how many items came and each one that is not sent.
std::vector<std::string> regularFilesToSend(std::string_view url, const std::function<void(const std::string&)>& log);

}  // namespace qm::host::app
