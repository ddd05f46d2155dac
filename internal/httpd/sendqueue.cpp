// What the kernel still holds of what a connection wrote. A file of its
// own: the kernel's record of a TCP connection (with the bytes the client
// acknowledged) is newer than the C library's.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "httpd/sendqueue.h"

namespace httpd {

// The kernel's TCP state of a connection that is over (not in linux/tcp.h).
constexpr uint8_t kTcpClose = 7;

SendQueue sendQueue(int fd, bool acked) {
  SendQueue q;
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) == 0 && n > 0) q.queued = static_cast<size_t>(n);
  if (!acked) return q;
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 &&
      len >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof ti.tcpi_bytes_acked) {
    q.acked = ti.tcpi_bytes_acked;
    q.known = true;
    q.rtt = std::chrono::microseconds(ti.tcpi_rtt);
    q.gone = ti.tcpi_state == kTcpClose;
    size_t cwnd = size_t{ti.tcpi_snd_cwnd} * ti.tcpi_snd_mss;
    if (len >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof ti.tcpi_snd_wnd) {
      q.window = std::min<size_t>(cwnd, ti.tcpi_snd_wnd);
      q.windowKnown = true;
    }
  }
  return q;
}

}  // namespace httpd
