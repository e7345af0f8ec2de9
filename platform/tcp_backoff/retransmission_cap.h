// The retransmission back-off of a TCP connection, capped: after seconds of silence on a phone's
// link (a lift, a tunnel) each retransmission time-out doubles the next (0.2, 0.4, 0.8, 1.6, 3.2 s),
// so the first try after the link is back can come seconds later, and everything the connection
// carries waits for it. The cap keeps the tries within a second of one another. Every TCP
// connection toward a phone or a viewing computer (the host's, the relay's) takes it from here.
// Any thread; no state.
#pragma once

#include <chrono>

namespace qm::net {

// The longest wait between two retransmissions under the cap (the least the kernel allows).
inline constexpr std::chrono::milliseconds retransmissionCapLimit{1000};

// How long the host's connections (to phones, viewing computers and the relay) let the kernel
// wait for an acknowledgement before it gives up on the connection.
inline constexpr std::chrono::milliseconds hostGiveUpAfter{60'000};

// Caps the back-off of the TCP socket `descriptor` at retransmissionCapLimit and has the kernel
// give up on bytes nobody acknowledges after `giveUpAfter` (at least a second, at most an hour),
// the time the kernel's own give-up rule would otherwise shorten to seconds under the cap. False
// where the kernel has no such cap: the socket then keeps the kernel's back-off and give-up time.
bool capRetransmissionBackoff(int descriptor, std::chrono::milliseconds giveUpAfter);

// Whether this kernel takes the cap (asked once of a socket of its own).
bool retransmissionCapAvailable();

}  // namespace qm::net
