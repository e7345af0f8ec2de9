#include "platform/boot_unlock/boot_passphrase.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace qm::platform_boot {

std::optional<bool> boot_needs_passphrase(const std::string& crypttab) {
    errno = 0;
    std::ifstream file(crypttab);
    if (!file) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return std::nullopt;
    }
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string name, device, key;
        if (!(words >> name) || name.starts_with("#")) continue;
        if (!(words >> device)) continue;
        if (!(words >> key) || key == "none" || key == "-") return true;
    }
    if (file.bad()) return std::nullopt;
    return false;
}

}  // namespace qm::platform_boot
