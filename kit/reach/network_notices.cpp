#include "kit/reach/network_notices.h"

#include "kit/runtime/asio_queue.h"
#include "kit/runtime/channel_queue.h"
#include "platform/local_network/route_watcher.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <atomic>

namespace qm::reach {

struct NetworkNotices::Impl : std::enable_shared_from_this<Impl> {
    Impl(runtime::Executor& executor, std::function<void()> changed)
        : executor(executor),
          changed(std::move(changed)),
          queue(channel::ChannelQueue::create("quillmere.network-notices")),
          descriptor(queue->impl().strand) {}

    runtime::Executor& executor;
    std::function<void()> changed;
    std::shared_ptr<channel::ChannelQueue> queue;
    net::RouteWatcher watcher;
    boost::asio::posix::stream_descriptor descriptor;  // borrows the watcher's socket
    std::atomic<bool> pending{false};
    std::atomic<bool> stopped{false};

    void wait() {
        descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& error) {
                                  if (error || self->stopped) return;
                                  if (self->watcher.drain() && !self->pending.exchange(true)) {
                                      std::weak_ptr<Impl> weak = self;
                                      self->executor.post([weak] {
                                          auto alive = weak.lock();
                                          if (!alive || alive->stopped) return;
                                          alive->pending = false;
                                          alive->changed();
                                      });
                                  }
                                  self->wait();
                              });
    }
};

std::shared_ptr<NetworkNotices> NetworkNotices::start(runtime::Executor& executor, std::function<void()> changed) {
    auto impl = std::make_shared<Impl>(executor, std::move(changed));
    if (!impl->watcher.ok()) return nullptr;
    impl->descriptor.assign(impl->watcher.fd());
    boost::asio::post(impl->queue->impl().strand, [impl] { impl->wait(); });
    return std::make_shared<NetworkNotices>(impl);
}

NetworkNotices::~NetworkNotices() { stop(); }

void NetworkNotices::stop() {
    if (!impl_ || impl_->stopped.exchange(true)) return;
    // The descriptor belongs to the strand: cancel there, and hand the socket back to the
    // watcher, which closes it when the last handler lets go of it.
    boost::asio::post(impl_->queue->impl().strand, [impl = impl_] {
        boost::system::error_code ignored;
        impl->descriptor.cancel(ignored);
        impl->descriptor.release();
    });
}

}  // namespace qm::reach
