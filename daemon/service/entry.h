// quillmered's entry: the command words go to the command-line tool, a few options are
// answered at once, anything else is refused with the usage text, and otherwise the service
// starts: service folder, key, stop signals, control socket (as root), service loop.
// Main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmered::service {

// `args` as main receives them, element 0 the program's path; returns the exit status.
int main_entry(const std::vector<std::string>& args);

}  // namespace quillmered::service
