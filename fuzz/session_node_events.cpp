// The network core's event texts as the session node reads them: any bytes give an event or
// nothing, without fault.
#include "kit/session_node/session_node.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qm::mesh::SessionNode::parseEvent(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
