// A wlroots compositor's screen copy frames as the copier reads them: buffers offered (format,
// size, stride), the frame's flags, the copy made (the chosen buffer read out into a picture of
// the grabber's size) and the presentation time. A chosen buffer holds its rows whole, and
// reading it out stays inside it (AddressSanitizer watches the copy).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "fuzz/compositor_events.h"
#include "platform/capture/screencopy_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::platform_capture;
    CompositorEvents events{data, size};
    std::optional<ScreencopyBuffer> chosen;
    bool inverted = false;
    while (events.more()) {
        switch (events.byte() % 4) {
            case 0: {
                ScreencopyBuffer offered;
                offered.format = events.value();
                offered.width = events.value();
                offered.height = events.value();
                offered.stride = events.value();
                considerBuffer(chosen, offered);
                if (chosen && !holdsPicture(*chosen)) std::abort();
                break;
            }
            case 1:
                inverted = events.value() & 1;
                break;
            case 2: {
                // The copy made: the buffer read out at the grabber's even size.
                if (!chosen) break;
                const auto& b = *chosen;
                if (std::uint64_t(b.height - 1) * b.stride + std::uint64_t(b.width) * 4 > std::uint64_t(b.stride) * b.height)
                    std::abort();
                // Big buffers are left to the check above: the fuzzer's memory is small.
                if (std::uint64_t(b.stride) * b.height > (16u << 20)) break;
                std::vector<std::uint8_t> buffer(std::size_t(b.stride) * b.height, 0x5a);
                const int width = int(b.width) & ~1, height = int(b.height) & ~1;
                if (width < 2 || height < 2) break;
                std::vector<std::uint8_t> picture(std::size_t(width) * std::size_t(height) * 4);
                copyScreencopyRows(buffer.data(), b, inverted, width, height, picture.data(), std::size_t(width) * 4);
                chosen.reset();
                break;
            }
            case 3: {
                const auto high = events.value(), low = events.value(), nanoseconds = events.value();
                if (const auto at = presentedAt(high, low, nanoseconds); at && at->time_since_epoch().count() <= 0)
                    std::abort();
                break;
            }
        }
    }
    return 0;
}
