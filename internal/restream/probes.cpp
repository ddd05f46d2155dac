/*
 * Watches an ffmpeg process from outside through /proc and through copies of its sockets. CpuWait
 * sums each thread's schedstat wait and reports its growth since the previous call.
 * SentConnections opens a pidfd when built. collect copies each new TCP socket into held_;
 * destination and source read queue and acknowledgement figures from those copies. release closes
 * them, optionally resetting ones with unsent data, and the destructor releases without reset.
 */
#include "restream/probes.h"

#include <dirent.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/files.h"
#include "base/netaddr.h"

namespace restream {

std::string peerOf(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  return base::addrText(a);
}

CpuWait::CpuWait(pid_t pid) : dir_("/proc/" + std::to_string(pid) + "/task") { total_ = read(); }

base::Duration CpuWait::sinceLast() {
  auto now = read();
  // The unsigned difference is clamped so a drop in the sum cannot wrap: total 900 and now 700
  // gives 0, and total_ becomes 700.
  auto d = now > total_ ? now - total_ : 0;  // a thread that ended takes its share along
  total_ = now;
  return std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(d));
}

unsigned long long CpuWait::read() const {
  unsigned long long sum = 0;
  DIR* d = ::opendir(dir_.c_str());
  // A directory that cannot be opened, as once the process is gone, reads as 0, which the clamp in
  // sinceLast turns into no wait.
  if (!d) return 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto text = base::readFile(dir_ + "/" + e->d_name + "/schedstat");
    if (!text.ok()) continue;
    // "time on a CPU" "time waiting for one" "time slices", in ns
    unsigned long long onCpu = 0, waiting = 0;
    // Only the second field, the wait time, is summed; a file without two numbers adds nothing.
    if (std::sscanf(text->c_str(), "%llu %llu", &onCpu, &waiting) == 2) sum += waiting;
  }
  ::closedir(d);
  return sum;
}

SentConnections::SentConnections(pid_t pid, std::string source, std::function<void()> refused)
    : pid_(pid), source_(std::move(source)), refused_(std::move(refused)) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
  // pidfd_ stays -1 when the call fails or the syscalls are not defined, and collect then returns
  // at once.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
}

SentConnections::~SentConnections() {
  release(false);
  if (pidfd_ >= 0) ::close(pidfd_);
}

void SentConnections::collect() {
#if defined(SYS_pidfd_getfd)
  if (pidfd_ < 0) return;
  const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == EACCES || errno == EPERM) refuse();
    return;
  }
  while (auto* e = ::readdir(d)) {
    char link[64];
    auto n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link - 1);
    if (n < 0 && (errno == EACCES || errno == EPERM)) refuse();
    if (n <= 0) continue;
    std::string_view target(link, static_cast<size_t>(n));
    // seen_ holds link texts such as "socket:[N]", so a socket reached through several
    // descriptors, or met in an earlier collect, is copied once.
    if (target.rfind("socket:[", 0) != 0 || seen_.count(std::string(target))) continue;
    seen_.insert(std::string(target));
    int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd_, std::atoi(e->d_name), 0));
    if (fd < 0) {
      if (errno == EPERM || errno == EACCES) refuse();
      continue;
    }
    int type = 0, domain = 0;
    socklen_t len = sizeof type;
    // Only stream sockets of IPv4 or IPv6 are kept; any other copy is closed at once.
    bool tcp = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
    len = sizeof domain;
    tcp = tcp && ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 &&
          (domain == AF_INET || domain == AF_INET6);
    if (tcp)
      held_.push_back(fd);
    else
      ::close(fd);
  }
  ::closedir(d);
#endif
}

SentConnections::Seen SentConnections::destination() const {
  Seen out;
  bool bytesTold = true;
  Sent sum;
  for (int fd : held_) {
    auto peer = peerOf(fd);
    if (peer.empty() || peer == source_) continue;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) < 0) continue;
    // With a zero timeout, a socket that is neither writable nor in error or hangup has its send
    // queue full.
    bool waits = !(p.revents & (POLLOUT | POLLERR | POLLHUP));
    out.full = out.full.value_or(false) || waits;
    // What the destination acknowledged, and with what is still queued
    // (unsent or unacknowledged), what was written to it.
    tcp_info info{};
    socklen_t len = sizeof info;
    int queued = 0;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked &&
        ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued >= 0) {
      sum.acked += info.tcpi_bytes_acked;
      // SIOCOUTQ counts bytes unsent or unacknowledged, so 10000 acked and 2000 queued gives 12000
      // written.
      sum.written += info.tcpi_bytes_acked + static_cast<uint64_t>(queued);
    } else {
      bytesTold = false;
    }
  }
  // If any destination connection failed to tell its bytes, no sum is given rather than a partial
  // one.
  if (out.full && bytesTold) out.sent = sum;
  return out;
}

std::optional<SentConnections::Source> SentConnections::source() const {
  std::optional<Source> most;
  for (int fd : held_) {
    // An empty source_, as for a non-numeric host, matches no connection.
    if (source_.empty() || peerOf(fd) != source_) continue;
    tcp_info info{};
    socklen_t len = sizeof info;
    int unread = 0;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received ||
        ::ioctl(fd, SIOCINQ, &unread) != 0 || unread < 0)
      continue;
    if (!most || info.tcpi_bytes_received > most->received)
      most = Source{info.tcpi_bytes_received, static_cast<uint64_t>(unread)};
  }
  return most;
}

void SentConnections::release(bool reset) {
  for (int fd : held_) {
    int unsent = 0;
    // A zero linger timeout makes close reset the connection, discarding what is still queued;
    // done only when bytes remain unsent.
    if (reset && ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0) {
      linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
  }
  held_.clear();
}

void SentConnections::refuse() {
  if (refused_ && !refusedSaid_) refused_();
  // Set even without a callback, so later refusals stay silent.
  refusedSaid_ = true;
}

}  // namespace restream
