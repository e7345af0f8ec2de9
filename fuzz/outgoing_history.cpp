// The history of files sent to phones as the settings hold it (a JSON array of transfers): any
// bytes read or refused whole, and what is read, written again, reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/transfers/outgoing_transfers.h"

using qm::transfers::OutgoingTransfers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = OutgoingTransfers::decodeHistory(text);
    if (!read) return 0;
    const auto written = OutgoingTransfers::encodeHistory(*read);
    const auto again = OutgoingTransfers::decodeHistory(written);
    if (!again) std::abort();
    if (OutgoingTransfers::encodeHistory(*again) != written) std::abort();
    return 0;
}
