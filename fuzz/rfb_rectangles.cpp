// One rectangle from a remote-screen server. Five header bytes pick the encoding (Raw, CopyRect,
// zlib, ZRLE, DesktopSize, or bare ZRLE tiles without the inflater) and the rectangle x, y,
// width, height inside a 64 x 48 screen, with room to fall outside it; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "kit/rfb/framebuffer.h"
#include "kit/rfb/memory_byte_stream.h"
#include "kit/rfb/rfb_client.h"
#include "kit/coding/rfb_error.h"
#include "kit/rfb/zrle.h"
#include "fuzz/rfb_fuzz_errors.h"

using namespace qm::rfb;


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    static constexpr std::int32_t encodings[] = {0, 1, 6, 16, -223};
    const int pick = data[0] % 6;
    const int x = data[1] % 80, y = data[2] % 64, width = data[3] % 80, height = data[4] % 64;
    const Bytes body(data + 5, data + size);
    if (pick == 5) {
        Framebuffer framebuffer(64, 48);
        try {
            decodeZRLE(body, framebuffer, x, y, width, height);
        } catch (...) {
            expectedOnly(std::current_exception());
        }
        return 0;
    }
    auto stream = std::make_shared<MemoryByteStream>(body);
    auto client = std::make_shared<RFBClient>(stream, RFBServerInfo{64, 48, "fuzz", RFBSecurity::none});
    boost::asio::io_context io;
    boost::asio::co_spawn(io, client->decodeRectangle(encodings[pick], x, y, width, height, [](int, int) {}),
                          [](std::exception_ptr e, bool) { expectedOnly(e); });
    io.run();
    return 0;
}
