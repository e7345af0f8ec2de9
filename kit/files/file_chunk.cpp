#include "kit/files/file_chunk.h"

#include <algorithm>

#include "platform/bytes/byte_order.h"
#include "platform/crypto/crypto.h"

namespace qm::files {

std::optional<FileChunk> FileChunk::parse(std::span<const std::uint8_t> record) {
    if (record.size() <= headerSize || record.size() > headerSize + maxData) return std::nullopt;
    FileChunk chunk;
    std::copy_n(record.begin(), 16, chunk.id.bytes.begin());
    chunk.offset = bytes::be64(record, 16);
    chunk.data = record.subspan(headerSize);
    return chunk;
}

std::vector<std::uint8_t> FileChunk::serialize() const {
    const auto head = FileSender::header(id, offset);
    std::vector<std::uint8_t> out;
    out.reserve(headerSize + data.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::array<std::uint8_t, FileSender::headerSize> FileSender::header(const coding::Uuid& id, std::uint64_t offset) {
    std::array<std::uint8_t, headerSize> out{};
    std::copy(id.bytes.begin(), id.bytes.end(), out.begin());
    bytes::put64(out.data() + 16, offset);
    return out;
}

std::vector<std::vector<std::uint8_t>> FileSender::chunks(const coding::Uuid& id, std::span<const std::uint8_t> data) {
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve((data.size() + chunkSize - 1) / chunkSize);
    for (std::size_t offset = 0; offset < data.size(); offset += chunkSize) {
        const std::size_t n = std::min(chunkSize, data.size() - offset);
        out.push_back(FileChunk{id, offset, data.subspan(offset, n)}.serialize());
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
