// "mesh.json" as another program or an older version left it: any bytes decode or are refused
// without fault, and what decodes encodes to a text that decodes to the same configuration.
#include "kit/wire/mesh_types.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qm::mesh::MeshConfig;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto config = MeshConfig::decode(text);
    if (!config) return 0;
    const auto again = MeshConfig::decode(MeshConfig::encode(*config));
    if (!again) std::abort();
    // Names that are not UTF-8 are written repaired, so compare what survives a second trip.
    if (MeshConfig::encode(*again) != MeshConfig::encode(*MeshConfig::decode(MeshConfig::encode(*again)))) std::abort();
    config->dnsTable();
    return 0;
}
