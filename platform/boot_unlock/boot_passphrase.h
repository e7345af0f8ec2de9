// Whether this computer stops at boot for a disk passphrase, told from /etc/crypttab: the one
// rule that quillmered (before an unattended restart) and the host's readiness checklist share.
// Any thread; reads the file on every call.
#pragma once

#include <optional>
#include <string>

namespace qm::platform_boot {

// True when a crypttab line names a device without a key file (key "none", "-" or missing);
// false when none does or there is no crypttab; nothing when the file exists but can't be read.
std::optional<bool> boot_needs_passphrase(const std::string& crypttab = "/etc/crypttab");

}  // namespace qm::platform_boot
