#include "platform/power/power_sources.h"

#include <filesystem>
#include <fstream>

namespace qm::power {
namespace {

std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

}  // namespace

ProvidingSource PowerSources::providing() const {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::path(root_) / "class" / "power_supply";
    std::filesystem::directory_iterator it(folder, error);
    if (error) return ProvidingSource::none;
    bool any = false;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        const auto type = firstLine(it->path() / "type");
        if (type.empty()) continue;
        any = true;
        if ((type == "Mains" || type.rfind("USB", 0) == 0) && firstLine(it->path() / "online") == "1")
            return ProvidingSource::mains;
    }
    return any ? ProvidingSource::battery : ProvidingSource::none;
}

unsigned PowerSources::powerScore() const {
    switch (providing()) {
    case ProvidingSource::none: return 90;
    case ProvidingSource::mains: return 50;
    case ProvidingSource::battery: return 10;
    }
    return 10;
}

}  // namespace qm::power
