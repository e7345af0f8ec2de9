// A desktop entry file as the application catalog reads it, and the ids and Exec lines taken
// from it. Parsing twice must agree, and a listable entry has a name and a command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/applications/desktop_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::platform_applications;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entry = parseDesktopEntry(text);
    if (entry) {
        auto again = parseDesktopEntry(text);
        if (!again || again->name != entry->name || again->exec != entry->exec) std::abort();
        if (entry->listable() && (entry->name.empty() || entry->exec.empty())) std::abort();
        (void)execProgram(entry->exec);
    }
    if (auto id = desktopFileID(text); id && id->find('/') != std::string::npos) std::abort();
    if (plausibleID(text) && (text.find('/') != std::string_view::npos || text.find("..") != std::string_view::npos))
        std::abort();
    return 0;
}
