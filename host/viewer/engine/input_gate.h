// The one way the canvas and the window send input to the viewed computer: whether control is
// usable now, whether every key goes as a key code, and the sends (through the gate, or straight
// to the session for the few messages that bypass it). Main executor.
#pragma once

#include "kit/wire/wire_message.h"

namespace qm::host::viewer {

class InputGate {
public:
    virtual ~InputGate() = default;
    virtual bool canControl() const = 0;
    virtual bool physicalKeys() const = 0;
    virtual void send(const wire::WireMessage& message) = 0;
    virtual void sendDirect(const wire::WireMessage& message) = 0;
};

}  // namespace qm::host::viewer
