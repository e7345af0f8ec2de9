// The high-performance session's run loop over what a server sends once records run: the remote-
// screen client's loop with the session's hooks (rekeys, cursors, layouts, metadata, status,
// clipboards, media answers). The input is fed as one record per 64 bytes when the first byte is
// odd, else as a plain stream. Only the errors a hostile server may cause are allowed out.
#include <cstddef>
#include <cstdint>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz/rfb_fuzz_errors.h"
#include "kit/hp/hp_session.h"
#include "kit/rfb/memory_byte_stream.h"

using namespace qm;
using namespace qm::rfb;

namespace {

template <class Stream>
void runLoop(const std::uint8_t* data, std::size_t size) {
    auto stream = std::make_shared<Stream>();
    for (std::size_t at = 0; at < size; at += 64) stream->feed(Bytes(data + at, data + std::min(size, at + 64)));
    auto client = std::make_shared<RFBClient>(stream, RFBServerInfo{64, 48, "fuzz", RFBSecurity::directSRP});
    const Bytes key(16, 7), iv(16, 9);
    auto records = RecordLayer::make(std::make_shared<MemoryByteStream>(), key, iv);
    if (!records) return;
    auto session = std::make_shared<hp::AppleHPSession>(client, *records, hp::AppleHPOptions{}, hp::AppleHPCapabilities{});
    client->setExtensions(session);
    boost::asio::io_context io;
    boost::asio::co_spawn(io, session->run(), [](std::exception_ptr e) { expectedOnly(e); });
    io.run();
    while (session->events().next(std::chrono::milliseconds(0))) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        runLoop<MemoryRecordStream>(data + 1, size - 1);
    } else {
        runLoop<MemoryByteStream>(data + 1, size - 1);
    }
    return 0;
}
