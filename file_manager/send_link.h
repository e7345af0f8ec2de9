// The link the file-manager action opens to hand files to Quillmere Host:
// "quillmere-host://send?file=<path>&file=<path>…", each path percent-encoded byte by byte
// outside the unreserved characters and "/".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::file_manager {

// Percent-encodes every byte outside A-Z a-z 0-9 "-" "." "_" "~" and "/".
std::string encodedPath(std::string_view path);

// The send link for these absolute paths, in order.
std::string sendLink(const std::vector<std::string>& paths);

// The absolute form of what the file manager passed: a path as it stands, a relative one against
// `folder`, a "file://" link decoded to its path; empty for anything else.
std::string absolutePath(std::string_view argument, std::string_view folder);

}  // namespace qm::file_manager
