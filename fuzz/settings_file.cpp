// The settings file as the store reads it: whatever decodes must encode and decode back to the
// same values.
#include "platform/settings/settings_store.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qm::settings::SettingsStore;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto values = SettingsStore::decode(text);
    if (!values) return 0;
    const auto again = SettingsStore::decode(SettingsStore::encode(*values));
    if (!again) std::abort();
    // NaN never equals itself; compare the encodings instead of the values.
    if (SettingsStore::encode(*again) != SettingsStore::encode(*values)) std::abort();
    return 0;
}
