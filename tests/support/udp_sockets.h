#pragma once
// The UDP sockets this process holds open, found through /proc: a WebRTC pipeline's ICE agent
// holds its sockets until the pipeline is gone, so a count back at its earlier value shows that a
// closed connection really left nothing behind.

namespace quenlo::test {

int openUdpSockets();

} // namespace quenlo::test
