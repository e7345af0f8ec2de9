// What devices send about files and what a restart reads back: the recorded offers
// ("offers.json"), file-data records written through the receiver, and the names a device
// announces. The first byte picks the reader. Recorded offers that decode encode to a text
// that decodes to the same offers; the receiver never counts more than the announced size and
// takes a record only at the count it holds; a stored name is never empty, hidden or a path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <unistd.h>

#include "kit/files/file_chunk.h"
#include "kit/transfers/file_receiver.h"
#include "kit/transfers/resumable_files.h"

using qm::transfers::DiskSpace;
using qm::transfers::FileReceiver;
using qm::transfers::ResumableFiles;

namespace {

const std::string& scratch() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/fuzz-file-transfers-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made) std::abort();
        return std::string(made);
    }();
    return folder;
}

void offers(std::span<const std::uint8_t> input) {
    const auto decoded = ResumableFiles::decodeOffers(input);
    if (!decoded) return;
    const auto text = ResumableFiles::encodeOffers(*decoded);
    const auto again = ResumableFiles::decodeOffers(text);
    if (!again || *again != *decoded) std::abort();
}

void records(std::span<const std::uint8_t> input) {
    // A disk with room to spare: a full disk of the machine running it would refuse the upload
    // (the receiver keeps a reserve free), which is not what this reads.
    static FileReceiver receiver(scratch(), "File", scratch(), {}, [](const std::string&) {
        return std::optional<DiskSpace>(DiskSpace{1ull << 40, 1ull << 41});
    });
    static const auto id = *qm::coding::Uuid::parse("6F1C2E4A-1B2C-4D3E-8F90-A1B2C3D4E5F6");
    constexpr std::uint64_t size = 150'000;
    receiver.cancel(id);
    if (!receiver.start(id, "f", size, std::nullopt)) std::abort();
    // Records follow one another, each behind a two-byte big-endian length.
    while (input.size() >= 2) {
        const std::size_t n = std::min<std::size_t>((input[0] << 8 | input[1]), input.size() - 2);
        const auto record = input.subspan(2, n);
        input = input.subspan(2 + n);
        const auto before = *receiver.offset(id);
        const auto written = receiver.chunk(record);
        const auto after = *receiver.offset(id);
        if (written) {
            if (written->received != after || after > size || after != before + (record.size() - 24)) std::abort();
        } else if (after != before) {
            std::abort();
        }
    }
    receiver.cancel(id);
}

void names(std::span<const std::uint8_t> input) {
    const std::string name(input.begin(), input.end());
    const auto safe = FileReceiver::safeName(name, "File");
    if (safe.empty() || safe.front() == '.' || safe.size() > 240) std::abort();
    for (unsigned char c : safe) {
        if (c == '/' || c == ':' || c < 0x20 || c == 0x7F) std::abort();
    }
    if (FileReceiver::safeName(safe, "File") != safe) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: offers(input); break;
        case 1: records(input); break;
        default: names(input); break;
    }
    return 0;
}
