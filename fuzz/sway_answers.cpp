// What sway answers on its IPC socket to the host's commands and its question for the window
// tree: any bytes are read without fault.
#include "platform/sway_ipc/sway_ipc.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qm::platform_sway::commandRefusal(text);
    qm::platform_sway::focusedProcess(text);
    return 0;
}
