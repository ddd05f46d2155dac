// The UDP listener: one socket, one background receive loop that never gives
// up while the process runs.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/netaddr.h"
#include "telemetry/telemetry.h"

namespace telemetry {

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon so that an IPv6 literal keeps its own colons, and strips one pair of
// brackets. For example, "[::1]:9000" gives host "::1" and port "9000"; ":0" gives an empty host
// and port 0.
base::Result<HostPort> splitHostPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::errorf("address {}: missing port", addr);
  HostPort hp{addr.substr(0, colon), addr.substr(colon + 1)};
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']')
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  // The digit and length checks run before stoi, so stoi can neither throw nor overflow; at most
  // five digits, at most 65535.
  if (hp.port.empty() || hp.port.size() > 5 ||
      !std::all_of(hp.port.begin(), hp.port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(hp.port) > 65535)
    return base::errorf("address {}: invalid port", addr);
  return hp;
}

// Reads back the port the kernel actually bound, which is how a requested port 0 becomes a real
// one; returns 0 if that fails or the family is neither IPv4 nor IPv6.
int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return 0;
}

base::Error sysErr(const std::string& addr, const char* op, int err) {
  return base::errorf("listen udp {}: {}: {}", addr, op, std::strerror(err));
}

// openUDP binds a datagram socket. An empty host means every local address:
// one dual-stack IPv6 socket, or IPv4 alone where IPv6 is missing.
base::Result<int> openUDP(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return hp.error();
  uint16_t port = static_cast<uint16_t>(std::stoi(hp->port));
  if (hp->host.empty()) {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      // IPV6_V6ONLY is switched off so the one socket also receives IPv4 datagrams.
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_any;
      sa.sin6_port = htons(port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
      int err = errno;
      ::close(fd);
      // Only a missing IPv6 family or address falls back to IPv4; any other bind error, such as a
      // port in use, is returned.
      if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) return sysErr(addr, "bind", err);
    }
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysErr(addr, "socket", errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      int err = errno;
      ::close(fd);
      return sysErr(addr, "bind", err);
    }
    return fd;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // AI_NUMERICSERV suits a port that splitHostPort already checked to be digits. Each resolved
  // address is tried in turn, the first that binds wins, and lastErr holds the most recent
  // failure.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) return base::errorf("listen udp {}: {}", addr, gai_strerror(rc));
  base::Error lastErr = base::errorf("listen udp {}: no usable address", addr);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = sysErr(addr, "socket", errno);
      continue;
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    lastErr = sysErr(addr, "bind", errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return lastErr;
}

// passingError: receive errors that say nothing about the socket itself.
bool passingError(int err) {
  // These errors leave the socket usable, so the loop simply receives again.
  switch (err) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNREFUSED:
    case ENOBUFS:
    case ENOMEM:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return true;
    default:
      return false;
  }
}

// reopenAddr keeps the port the socket was bound to, so a reopened socket
// listens where the first one did even when the address asked for port 0.
std::string reopenAddr(const std::string& addr, int port) {
  // Replaces everything after the last colon, so ":0" bound to 14550 becomes ":14550" and a
  // bracketed host keeps its brackets.
  size_t colon = addr.rfind(':');
  return addr.substr(0, colon + 1) + std::to_string(port);
}

}  // namespace

Monitor::Monitor() : Monitor(Options{}) {}

Monitor::Monitor(Options opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &base::systemClock();
}

// Setting stopping_ and then writing to the eventfd wakes the loop's poll so the join can finish.
Monitor::~Monitor() {
  if (loop_.joinable()) {
    stopping_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
    loop_.join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

base::Result<void> Monitor::Run(const std::string& addr) {
  // Only one receive loop may run. The wake eventfd is created once and reused by later runs.
  if (loop_.joinable()) return base::errorf("listen udp {}: the receive loop is already running", addr);
  auto fd = openUDP(addr);
  if (!fd) return fd.error();
  if (wakeFd_ < 0) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
      int err = errno;
      ::close(*fd);
      return base::errorf("listen udp {}: eventfd: {}", addr, std::strerror(err));
    }
  }
  // port_ is set before the thread starts, so receiveLoop's reopen address already carries the
  // bound port.
  port_ = boundPort(*fd);
  loop_ = std::thread([this, addr, f = *fd] { receiveLoop(addr, f); });
  return base::ok();
}

// Sleeps for up to d, but wakes early once the eventfd has been written. A negative d is treated
// as 0, an interrupted poll starts the full wait again, and the return value tells whether the
// monitor is stopping.
bool Monitor::waitStopped(base::Duration d) {
  pollfd p{wakeFd_, POLLIN, 0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(ms, 0)));
    if (r < 0 && errno == EINTR) continue;
    return stopping_.load();
  }
}

void Monitor::receiveLoop(std::string addr, int fd) {
  std::vector<uint8_t> buf(2048);
  // The reopen address is fixed from the first bound port, so a reopened socket listens on the
  // same port.
  const std::string again = reopenAddr(addr, port_.load());
  base::Duration backoff = opts_.backoff;
  bool reported = false;  // this run of failures has been logged
  sockaddr_storage sender{};
  // opts_.recvFn replaces recvfrom when it is set. The sender is cleared before each receive so
  // that no address carries over from the previous one.
  auto recvOnce = [&](int s) -> ssize_t {
    sender = {};
    if (opts_.recvFn) return opts_.recvFn(s, buf.data(), buf.size(), &sender);
    socklen_t len = sizeof sender;
    return ::recvfrom(s, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &len);
  };
  while (!stopping_) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Blocks with no timeout until the socket or the wake eventfd is readable.
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      // A poll failure other than EINTR pauses 10 ms so the loop does not spin.
      if (errno != EINTR) waitStopped(std::chrono::milliseconds(10));
      continue;
    }
    if (stopping_) break;
    // MSG_DONTWAIT makes a readiness that vanished return EAGAIN instead of blocking the loop.
    ssize_t n = recvOnce(fd);
    if (n >= 0) {
      // Any successful receive, even an empty one, ends a run of failures and resets the backoff.
      datagrams_++;
      consume(buf.data(), static_cast<size_t>(n), base::addrText(sender));
      reported = false;
      backoff = opts_.backoff;
      continue;
    }
    int err = errno;
    if (passingError(err)) {
      // Memory shortages pause 10 ms before the next try.
      if (err == ENOBUFS || err == ENOMEM) waitStopped(std::chrono::milliseconds(10));
      continue;
    }
    // The socket is broken: close it and open a new one after a pause.
    if (!reported)
      opts_.logf("telemetry: UDP {} receive failed: {} — reopening the socket", addr, std::strerror(err));
    // Records whether this failure was logged, so the recovery message can pair with it.
    bool logged = !reported;
    reported = true;
    ::close(fd);
    fd = -1;
    // port_ stays 0 while there is no socket.
    port_ = 0;
    bool reopenReported = false;
    while (fd < 0) {
      // Each attempt waits the current backoff first, then doubles it up to backoffMax, so the
      // waits go b, 2b, 4b and so on until the cap. A stop during a wait ends the loop with no
      // socket left open.
      if (waitStopped(backoff)) return;
      backoff = std::min(backoff * 2, opts_.backoffMax);
      auto nfd = openUDP(again);
      if (nfd) {
        fd = *nfd;
        port_ = boundPort(fd);
        // "Again" is logged only when the outage itself was logged.
        if (logged || reopenReported) opts_.logf("telemetry: listening for ELRS CRSF on UDP {} again", addr);
        break;
      }
      // Only the first failed reopen of an outage is logged.
      if (!reopenReported) {
        opts_.logf("telemetry: UDP {} could not be reopened: {} — trying again", addr, nfd.error().message());
        reopenReported = true;
      }
    }
  }
  if (fd >= 0) ::close(fd);
  port_ = 0;
}

// Wraps Run with log lines; success is logged only after the receive thread has started.
base::Result<void> Listen(Monitor& m, const std::string& addr, const base::Logger& logf) {
  auto r = m.Run(addr);
  if (!r) {
    logf("telemetry: UDP {} bind failed: {}", addr, r.error().message());
    return r;
  }
  logf("telemetry: listening for ELRS CRSF on UDP {}", addr);
  return r;
}

}  // namespace telemetry
