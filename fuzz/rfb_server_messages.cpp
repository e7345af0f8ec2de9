// What a remote-screen server sends. The first byte picks the mode: 0 runs the classic set-up
// (version, security types, VNC or Diffie-Hellman login, ServerInit) with a user name and a
// password; any other value runs the message loop of a 64 x 48 client over the rest, as one
// record per 64 bytes when the byte is odd (so unknown messages are skipped) or as a plain stream.
#include <cstddef>
#include <cstdint>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kit/rfb/memory_byte_stream.h"
#include "kit/rfb/rfb_client.h"
#include "kit/rfb/zrle.h"
#include "fuzz/rfb_fuzz_errors.h"

using namespace qm::rfb;

namespace {

template <class Stream>
void runLoop(const std::uint8_t* data, std::size_t size) {
    auto stream = std::make_shared<Stream>();
    for (std::size_t at = 0; at < size; at += 64)
        stream->feed(Bytes(data + at, data + std::min(size, at + 64)));
    auto client = std::make_shared<RFBClient>(stream, RFBServerInfo{64, 48, "fuzz", RFBSecurity::none});
    boost::asio::io_context io;
    boost::asio::co_spawn(io, client->run([] {}, [](int, int) {}), [](std::exception_ptr e) { expectedOnly(e); });
    io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    if (mode == 0) {
        auto stream = std::make_shared<MemoryByteStream>(Bytes(data, data + size));
        boost::asio::io_context io;
        boost::asio::co_spawn(io, RFBClient::handshake(stream, "user", "password", RFBDialect::classic),
                              [](std::exception_ptr e, std::shared_ptr<RFBClient>) { expectedOnly(e); });
        io.run();
    } else if (mode & 1) {
        runLoop<MemoryRecordStream>(data, size);
    } else {
        runLoop<MemoryByteStream>(data, size);
    }
    return 0;
}
