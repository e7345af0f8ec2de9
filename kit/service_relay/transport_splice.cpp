#include "kit/service_relay/transport_splice.h"

namespace qm::service_relay {

std::shared_ptr<TransportSplice> TransportSplice::make(std::shared_ptr<channel::ChannelTransport> a,
                                                       std::shared_ptr<channel::ChannelTransport> b, std::string label) {
    return std::shared_ptr<TransportSplice>(new TransportSplice(std::move(a), std::move(b), std::move(label)));
}

TransportSplice::TransportSplice(std::shared_ptr<channel::ChannelTransport> a, std::shared_ptr<channel::ChannelTransport> b,
                                 std::string label)
    : a_(std::move(a)), b_(std::move(b)), queue_(channel::ChannelQueue::create(std::move(label))) {}

void TransportSplice::start(std::function<void()> onClose) {
    bool closed = false;
    {
        std::lock_guard guard(lock_);
        onClose_ = std::move(onClose);
        closed = closed_;
    }
    if (closed) {
        std::function<void()> callback;
        {
            std::lock_guard guard(lock_);
            callback = std::move(onClose_);
            onClose_ = nullptr;
        }
        if (callback) callback();
        return;
    }
    std::weak_ptr<TransportSplice> weak = weak_from_this();
    // Our transports take receives only once they are ready: both directions begin when both are.
    auto onState = [weak](bool isA, channel::TransportState state) {
        auto self = weak.lock();
        if (!self) return;
        if (state.kind == channel::TransportState::Kind::failed || state.kind == channel::TransportState::Kind::cancelled) {
            self->close();
            return;
        }
        if (state.kind != channel::TransportState::Kind::ready) return;
        bool begin = false;
        {
            std::lock_guard guard(self->lock_);
            bool& flag = isA ? self->aReady_ : self->bReady_;
            if (flag) return;
            flag = true;
            begin = self->aReady_ && self->bReady_ && !self->closed_;
        }
        if (begin) {
            self->pump(true);
            if (!self->isClosed()) self->pump(false);
        }
    };
    a_->start(queue_, [onState](channel::TransportState state) { onState(true, state); });
    b_->start(queue_, [onState](channel::TransportState state) { onState(false, state); });
}

void TransportSplice::pump(bool forward) {
    auto& source = forward ? a_ : b_;
    std::weak_ptr<TransportSplice> weak = weak_from_this();
    source->receive([weak, forward](std::optional<channel::ChannelTransport::Bytes> bytes, bool complete,
                                    std::optional<channel::TransportError> error) {
        auto self = weak.lock();
        if (!self || self->isClosed()) return;
        if (bytes && !bytes->empty()) {
            {
                std::lock_guard guard(self->lock_);
                (forward ? self->aToB_ : self->bToA_) += bytes->size();
            }
            auto& destination = forward ? self->b_ : self->a_;
            const bool ending = complete || error.has_value();
            destination->send(std::move(*bytes), [weak, forward, ending](std::optional<channel::TransportError> failed) {
                auto again = weak.lock();
                if (!again) return;
                if (failed || ending) {
                    again->close();
                } else if (!again->isClosed()) {
                    again->pump(forward);
                }
            });
            return;
        }
        if (complete || error) {
            self->close();
        } else if (!self->isClosed()) {
            self->pump(forward);
        }
    });
}

void TransportSplice::close() {
    std::function<void()> callback;
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        closed_ = true;
        callback = std::move(onClose_);
        onClose_ = nullptr;
    }
    a_->cancel();
    b_->cancel();
    if (callback) callback();
}

bool TransportSplice::isClosed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

std::uint64_t TransportSplice::aToB() const {
    std::lock_guard guard(lock_);
    return aToB_;
}

std::uint64_t TransportSplice::bToA() const {
    std::lock_guard guard(lock_);
    return bToA_;
}

}  // namespace qm::service_relay
