// Helpers shared by the remote-screen client's tests: running a coroutine to completion on a
// private io_context, and byte strings from hex text.
#pragma once

#include <future>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kit/rfb/byte_stream.h"
#include "kit/wire/wire_reader.h"

namespace qm::rfb::test {

template <class T>
T runSync(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return result.get();
}

inline Bytes hex(std::string_view text) { return wire::bytesFromHex(text); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace qm::rfb::test
