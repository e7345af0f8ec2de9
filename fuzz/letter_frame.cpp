// Grant letter frames as the listener on TCP 47111 reads them: a 4-byte big-endian length and
// one sealed letter, which is then opened. A frame taken must be written back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/linking/grant_exchange/letter_frame.h"
#include "kit/grants/grant_letters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qm::host::LetterFrame;
    const std::span<const std::uint8_t> input(data, size);
    auto body = LetterFrame::parse(input);
    if (!body) return 0;
    if (body->empty() || body->size() > LetterFrame::maxBody) std::abort();
    const auto again = LetterFrame::encode(*body);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    const std::vector<std::uint8_t> me(32, 0x77);
    // The receiving computer's clock: the seeds are sealed at 2026-01-01 00:00 UTC.
    (void)qm::grants::openLetter(*body, me, qm::coding::Date::fromUnixSeconds(1767225600.0));
    return 0;
}
