// Asio access to a ChannelQueue, for transports built on Asio: the strand that plays the queue,
// and a timer on the boot-time clock. Include only from .cpp files.
#pragma once

#include "kit/runtime/boot_clock.h"
#include "kit/runtime/channel_queue.h"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

namespace qm::channel {

// Asio's reactor sleeps on the monotonic clock, which stops during sleep; waking at least once
// a second lets a boot-clock timer notice time that passed while the machine slept.
struct BootWaitTraits {
    static BootClock::duration to_wait_duration(const BootClock::duration& d) {
        return std::min<BootClock::duration>(d, std::chrono::seconds(1));
    }
    static BootClock::duration to_wait_duration(const BootClock::time_point& t) {
        return to_wait_duration(t - BootClock::now());
    }
};

using BootTimer = boost::asio::basic_waitable_timer<BootClock, BootWaitTraits>;
using QueueExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;

struct ChannelQueue::Impl {
    Impl(boost::asio::io_context& io, std::string name) : context(io), strand(io.get_executor()), label(std::move(name)) {}
    boost::asio::io_context& context;
    QueueExecutor strand;
    std::string label;
};

// The io_context shared by every channel queue and Asio transport of the process.
boost::asio::io_context& channelRuntime();

}  // namespace qm::channel
