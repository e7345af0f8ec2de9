// The file manager's send URL as the host reads it: every path taken is absolute and holds no
// NUL byte, and reading is deterministic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/shell/app/send_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const auto files = qm::host::app::sendUrlFiles(url);
    for (const auto& file : files) {
        if (file.empty() || file.front() != '/' || file.find('\0') != std::string::npos) std::abort();
    }
    if (!files.empty() && url.substr(0, 22) != "quillmere-host://send?" && url.substr(0, 22) != "quillmere-host://send/")
        std::abort();
    if (qm::host::app::sendUrlFiles(url) != files) std::abort();
    return 0;
}
