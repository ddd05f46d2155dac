// What the kernel still holds of what a connection wrote: what is written
// is not the client's until the client has acknowledged it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace httpd {

struct SendQueue {
  size_t queued = 0;   // bytes written, not yet acknowledged (sent or not)
  uint64_t acked = 0;  // bytes the client has acknowledged since the connection began
  bool known = false;  // acked (and rtt) were read
  std::chrono::microseconds rtt{0};  // the kernel's estimate of the round trip
  bool gone = false;   // the connection is over (reset by the client): nothing queued will be taken
  // What may be in flight in a round trip: the client's window or the
  // congestion window, the smaller (when the kernel tells the client's).
  size_t window = 0;
  bool windowKnown = false;
};

// sendQueue reads the socket's send queue; with acked, what the client has
// acknowledged too.
SendQueue sendQueue(int fd, bool acked = true);

}  // namespace httpd
