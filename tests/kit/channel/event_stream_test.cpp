/*
 * Exercises the queue between a producer of channel events and the stream that reads them. One
 * test reads through a coroutine until finish() ends the stream with a failure; the other fills
 * the queue past its byte bound and watches when the producer is told to resume.
 */
#include "kit/channel/event_stream.h"
#include "kit/channel/event_stream_asio.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace qm::channel {
namespace {

TEST(EventStream, CoroutineReadsEventsThenTheEnd) {
    auto queue = std::make_shared<EventQueue>(1 << 20);
    EventStream stream(queue, queue->attach());
    boost::asio::io_context io;
    std::vector<std::size_t> sizes;
    std::optional<ChannelFailure> end;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            for (;;) {
                auto next = co_await asyncNext(stream, boost::asio::use_awaitable);
                // The inner result holds an event or the reason the stream ended. Returning on
                // that reason is what lets io.run() come back.
                if (!*next) {
                    end = next->error();
                    co_return;
                }
                sizes.push_back((*next)->bytes.size());
            }
        },
        boost::asio::detached);
    // One event is waiting before the coroutine first runs; the rest arrive from another thread,
    // perhaps while it is suspended.
    queue->push(ChannelEvent::video(std::vector<std::uint8_t>(3)));
    std::thread producer([&] {
        queue->push(ChannelEvent::audio(std::vector<std::uint8_t>(5)));
        queue->finish(ChannelError::malformed());
    });
    io.run();
    producer.join();
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 5}));
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->is(ChannelError::Kind::malformed));
}

TEST(EventStream, BackPressureSignalsOnceTheConsumerCatchesUp) {
    auto queue = std::make_shared<EventQueue>(1000);
    EventStream stream(queue, queue->attach());
    for (int i = 0; i < 3; ++i) queue->push(ChannelEvent::file(std::vector<std::uint8_t>(400)));
    int drained = 0;
    // Each 400-byte event counts as 464, so three make 1392, over the bound of 1000.
    ASSERT_TRUE(queue->pauseIfOverBound([&] { ++drained; }));
    ASSERT_TRUE(stream.next());
    EXPECT_EQ(drained, 1);  // 2 × 464 bytes wait now: under the bound
    ASSERT_TRUE(stream.next());
    // The callback fires once per pause, not on every later read.
    EXPECT_EQ(drained, 1);
    EXPECT_FALSE(queue->pauseIfOverBound([&] { ++drained; }));
}

}  // namespace
}  // namespace qm::channel
