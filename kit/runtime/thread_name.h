// Thread names for diagnostics. Labels ("quillmere.logfile", …) stay whole as data; the kernel's
// thread name keeps only its first 15 bytes.
#pragma once

#include <string_view>

namespace qm::runtime {

// Names the calling thread after `label`.
void setCurrentThreadName(std::string_view label);

}  // namespace qm::runtime
