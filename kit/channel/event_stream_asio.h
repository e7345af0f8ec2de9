// Awaiting a channel's events from an Asio coroutine: co_await asyncNext(stream, use_awaitable).
// The result is delivered through the awaiting operation's own executor. Include from .cpp files.
#pragma once

#include "kit/channel/event_stream.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <optional>

namespace qm::channel {

// Completes with the next event or, once the channel has ended, with its failure. The value is
// an optional only because Asio needs default-constructible results; it is always set.
template <class CompletionToken>
auto asyncNext(EventStream& stream, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(std::optional<EventResult>)>(
        [&stream](auto handler) {
            auto executor = boost::asio::get_associated_executor(handler);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            stream.asyncNext([shared, executor](EventResult result) {
                boost::asio::post(executor, [shared, result = std::move(result)]() mutable {
                    (*shared)(std::optional<EventResult>(std::move(result)));
                });
            });
        },
        token);
}

}  // namespace qm::channel
