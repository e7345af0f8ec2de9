// What the file manager passes to quillmere-send (paths and file:// links), taken to absolute
// paths and built into the send link: every path is absolute without NUL, and the host reads the
// link back to exactly those paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "file_manager/send_link.h"
#include "host/shell/app/send_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start <= input.size()) {
        const auto end = input.find('\n', start);
        const auto argument = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        auto path = qm::file_manager::absolutePath(argument, "/home/u");
        if (!path.empty()) {
            if (path.front() != '/') std::abort();
            if (path.find('\0') == std::string::npos) paths.push_back(std::move(path));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const auto link = qm::file_manager::sendLink(paths);
    if (qm::host::app::sendUrlFiles(link) != paths) std::abort();
    return 0;
}
