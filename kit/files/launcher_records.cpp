#include "kit/files/launcher_records.h"

#include <algorithm>

#include "platform/crypto/crypto.h"

namespace qm::files {

std::vector<std::vector<AppIcon>> LauncherLimits::batches(const std::vector<AppIcon>& icons, std::size_t limit) {
    std::vector<std::vector<AppIcon>> out;
    std::size_t current = 0;
    for (const auto& icon : icons) {
        if (out.empty() || (!out.back().empty() && current + icon.png.size() > limit)) {
            out.emplace_back();
            current = 0;
        }
        out.back().push_back(icon);
        current += icon.png.size();
    }
    return out;
}

std::pair<std::vector<std::uint8_t>, bool> LauncherLimits::truncateOutput(std::span<const std::uint8_t> data, std::size_t limit) {
    if (data.size() <= limit) return {std::vector<std::uint8_t>(data.begin(), data.end()), false};
    return {std::vector<std::uint8_t>(data.end() - static_cast<std::ptrdiff_t>(limit), data.end()), true};
}

std::string MenuEntry::id() const {
    std::string out;
    for (std::size_t i = 0; i < indexPath.size(); ++i) {
        if (i > 0) out.push_back('.');
        out += std::to_string(indexPath[i]);
    }
    return out;
}

std::string MenuEntry::title() const { return path.empty() ? std::string() : path.back(); }

std::string MenuEntry::parents() const {
    std::string out;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (i > 0) out += " \u203A ";
        out += path[i];
    }
    return out;
}

std::array<std::uint8_t, 24> FileSender::header(const coding::Uuid& id, std::uint64_t offset) {
    std::array<std::uint8_t, 24> out{};
    for (std::size_t i = 0; i < 16; ++i) out[i] = id.bytes[i];
    for (std::size_t i = 0; i < 8; ++i) out[16 + i] = static_cast<std::uint8_t>(offset >> (56 - 8 * i));
    return out;
}

std::vector<std::vector<std::uint8_t>> FileSender::chunks(const coding::Uuid& id, std::span<const std::uint8_t> data) {
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve((data.size() + chunkSize - 1) / chunkSize);
    for (std::size_t offset = 0; offset < data.size(); offset += chunkSize) {
        const std::size_t n = std::min(chunkSize, data.size() - offset);
        const auto head = header(id, offset);
        std::vector<std::uint8_t> chunk(head.begin(), head.end());
        chunk.insert(chunk.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                     data.begin() + static_cast<std::ptrdiff_t>(offset + n));
        out.push_back(std::move(chunk));
    }
    return out;
}

std::array<std::uint8_t, 32> FileSender::sha256(std::span<const std::uint8_t> data) { return crypto::sha256(data); }

std::optional<coding::Uuid> FileSender::chunkID(std::span<const std::uint8_t> chunk) {
    if (chunk.size() < headerSize) return std::nullopt;
    coding::Uuid id;
    std::copy_n(chunk.begin(), 16, id.bytes.begin());
    return id;
}

}  // namespace qm::files
