#pragma once
// Half-closing a connected TCP socket: the peer reads end-of-stream after the data already sent,
// while this side can still read (and discard) what the peer is sending. Closing a socket with
// unread input makes the stack reset the connection, which can destroy an answer the peer has
// not read yet; a server that answers before reading a whole request half-closes first.
#include <cstdint>

namespace quenlo::platform {

// Shuts down the sending direction of the native socket. False when the system refuses.
bool shutdownSocketSend(std::intptr_t descriptor);

} // namespace quenlo::platform
