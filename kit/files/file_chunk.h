// The chunk format of file-data records: a 24-byte head (the transfer's 16 id bytes in their
// standard order, then the offset in the file of the first data byte, big-endian) and at most
// 65536 data bytes. `FileChunk` is one record as a value; `FileSender` the format's functions
// by their names in the session protocol. Pure values and functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kit/coding/uuid.h"

namespace qm::files {

struct FileChunk {
    static constexpr std::size_t headerSize = 24;
    static constexpr std::size_t maxData = 65536;

    coding::Uuid id;
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> data;  // views the bytes it was parsed from or is made of

    // A head and 1 to maxData data bytes; nothing otherwise (a sender never sends a chunk
    // without data).
    static std::optional<FileChunk> parse(std::span<const std::uint8_t> record);
    std::vector<std::uint8_t> serialize() const;
};

struct FileSender {
    static constexpr std::size_t chunkSize = FileChunk::maxData;
    static constexpr std::size_t headerSize = FileChunk::headerSize;

    static std::array<std::uint8_t, headerSize> header(const coding::Uuid& id, std::uint64_t offset);
    // A payload held in memory as chunks: chunk k holds bytes k * chunkSize onwards behind a
    // head with that offset. An empty payload gives no chunk.
    static std::vector<std::vector<std::uint8_t>> chunks(const coding::Uuid& id, std::span<const std::uint8_t> data);
    static std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
    // The transfer id of a record; none when it is shorter than the head. Offset and data are
    // not looked at.
    static std::optional<coding::Uuid> chunkID(std::span<const std::uint8_t> chunk);
};

}  // namespace qm::files
