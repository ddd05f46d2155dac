// Accepting connections: the accepting thread, the per-address table,
// what happens when descriptors run out, and the client address forms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>

#include "httpd/core.h"

namespace httpd {

namespace bsys = boost::system;
using tcp = asio::ip::tcp;

void ServerCore::logRefusal(const std::string& host, const char* what, const char* why) {
  auto now = Clock::now();
  {
    std::lock_guard lock(mu);
    std::string key = host + " " + what;
    auto it = refusalLogged.find(key);
    if (it != refusalLogged.end() && now - it->second < std::chrono::minutes(1)) return;
    if (refusalLogged.size() > 4096) refusalLogged.clear();
    refusalLogged[key] = now;
  }
  log("http: refused " + std::string(what) + " from " + host + ": " + why);
}

// acceptLoop takes new connections on a thread of its own. The reactor's
// record of each socket is made here, where nothing else is allocated, so
// the records (which the reactor keeps for reuse) do not pin the pages of
// freed connections after a crowd has left.
void ServerCore::acceptLoop() {
  while (!stopping) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (stopping) return;
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        outOfDescriptors();
        continue;
      }
      std::lock_guard lock(mu);
      acceptError = std::strerror(errno);
      serveCv.notify_all();
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string remote = base::addrText(ss);
    std::string host = base::hostOf(remote);
    std::string key = base::shareKey(host);
    std::shared_ptr<Connection> evict;
    bool refusedAddr = false, full = false;
    {
      std::unique_lock lock(mu);
      auto known = perAddr.find(key);
      if (known != perAddr.end() && known->second.conns >= opts.maxConnectionsPerAddress) {
        refusedAddr = true;
      } else {
        if (conns.size() + pending >= places) {
          // Room for the new one: a stranger gives way (see Account).
          evict = std::static_pointer_cast<Connection>(account.makeRoom());
          full = !evict;
        }
        if (!full) {
          perAddr[key].conns++;
          pending++;
        }
      }
    }
    if (evict) closeConnection(evict);
    evict.reset();
    if (refusedAddr || full) {
      ::close(fd);
      if (refusedAddr) logRefusal(host, "connections", "too many at once from this address");
      else logRefusal(host, "connections", "the server is full (every connection is busy answering)");
      continue;
    }
    Loop& loop = *loops[nextLoop++ % loops.size()];  // dealt out in turn
    tcp::socket sock(asio::make_strand(loop.ioc));
    bsys::error_code ec;
    sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      std::lock_guard lock(mu);
      pending--;
      if (--perAddr[key].conns == 0) perAddr.erase(key);
      continue;
    }
    // The connection itself is made on the loop.
    asio::post(loop.ioc, [self = shared_from_this(), &loop, sock = std::move(sock), remote = std::move(remote)]() mutable {
      openConnection(std::move(self), loop, std::move(sock), std::move(remote));
    });
  }
}

// outOfDescriptors: accept found none left (the service's other work holds
// them). A stranger gives way, and its descriptors come back as it closes;
// with none to, the newcomer is taken on the reserve descriptor and closed
// at once, so that it does not wake the accepting thread again and again.
void ServerCore::outOfDescriptors() {
  if (auto v = std::static_pointer_cast<Connection>(account.makeRoom())) {
    closeConnection(v);
    v.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // it closes on its loop
    return;
  }
  if (reserveFd >= 0) {
    ::close(reserveFd);
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// scheduleTrim gives memory back to the system after many clients left.
void ServerCore::scheduleTrim() {
  trimTimer->expires_after(std::chrono::seconds(2));
  trimTimer->async_wait([self = shared_from_this()](bsys::error_code ec) {
    if (ec || self->stopping) return;
    bool trim = false;
    {
      std::lock_guard lock(self->mu);
      if (self->peakSinceTrim >= 64 && self->conns.size() * 2 < self->peakSinceTrim) {
        trim = true;
        self->peakSinceTrim = self->conns.size();
      }
    }
    if (trim) ::malloc_trim(0);
    self->scheduleTrim();
  });
}

void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace httpd
