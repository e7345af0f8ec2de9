// One relay link's task on the relay client's run time: dial the service, wait for "ready",
// move packets both ways, keep the connection alive and dial again on the reconnection rules.
// Internal to the relay client; the task runs on the run time's worker thread, its handle is
// held on the engine thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/offsite/channels.h"
#include "core/offsite/reconnect.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace quillmere_net::offsite {

struct LinkParams {
    std::string endpoint;
    std::string room;
    std::string role;
    LinkTiming timing;
    std::function<void()> wake;  // called on the worker thread after each event
    std::shared_ptr<EventChannel> events;
    std::shared_ptr<std::atomic<std::uint64_t>> made;
    std::shared_ptr<boost::asio::ssl::context> tls;
};

class LinkTask {
public:
    struct State;
    LinkTask(boost::asio::io_context& io, LinkParams params);
    // Aborts the task, which closes its connection.
    ~LinkTask();
    LinkTask(const LinkTask&) = delete;
    LinkTask& operator=(const LinkTask&) = delete;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quillmere_net::offsite
