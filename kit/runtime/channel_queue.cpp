#include "kit/runtime/channel_queue.h"

#include "kit/runtime/asio_queue.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <thread>
#include <vector>

namespace qm::channel {
namespace {

class Runtime {
public:
    Runtime() : guard_(boost::asio::make_work_guard(context_)) {
        const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        context_.stop();
        for (auto& thread : threads_) thread.join();
    }
    boost::asio::io_context& context() { return context_; }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace

boost::asio::io_context& channelRuntime() {
    static Runtime runtime;
    return runtime.context();
}

std::shared_ptr<ChannelQueue> ChannelQueue::create(std::string label) {
    return std::make_shared<ChannelQueue>(std::make_unique<Impl>(channelRuntime(), std::move(label)));
}

ChannelQueue::ChannelQueue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChannelQueue::~ChannelQueue() = default;

const std::string& ChannelQueue::label() const { return impl_->label; }

void ChannelQueue::post(std::function<void()> work) {
    boost::asio::post(impl_->strand, std::move(work));
}

void ChannelQueue::postAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
    auto timer = std::make_shared<BootTimer>(impl_->strand, delay);
    timer->async_wait([timer, work = std::move(work)](const boost::system::error_code&) { work(); });
}

bool ChannelQueue::isCurrent() const { return impl_->strand.running_in_this_thread(); }

}  // namespace qm::channel
