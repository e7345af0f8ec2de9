// A device's channel as the consoles see it: what they send to it and how far behind it is.
// The host server adapts its secure channel to this; tests give a recording one. Any thread.
#pragma once

#include <cstddef>
#include <string>

#include "kit/wire/console_messages.h"

namespace qm::host::console {

class ConsoleChannel {
public:
    virtual ~ConsoleChannel() = default;
    virtual void send(const wire::msg::ConsoleOutput& message) = 0;
    virtual void send(const wire::msg::ConsoleEnded& message) = 0;
    virtual void send(const wire::msg::Consoles& message) = 0;
    // Bytes handed to the channel and not yet sent.
    virtual std::size_t pendingSendBytes() const = 0;
    virtual std::string peerName() const = 0;
};

}  // namespace qm::host::console
