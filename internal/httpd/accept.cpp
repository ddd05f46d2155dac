// Accepting connections: the accepting thread, the per-address table,
// what happens when descriptors run out, and the client address forms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
// freed connections after a crowd has left. With the table full, a
// newcomer waits in the kernel's queue until a stranger has given way and
// is gone: one that gives way keeps its place and descriptors till then.
void ServerCore::acceptLoop() {
  while (!stopping) {
    if (!roomForOne()) continue;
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
    if (reserveFd < 0) reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // taken back once one is free
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A stranger's slow read leaves at most this much unsent in the kernel
    // (what its window lets through is taken and acknowledged at the
    // reader's pace); a fast reader keeps the full window. The owner's
    // connection has no such bound once it shows.
    int unsent = static_cast<int>(kSendQueue / 2);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    std::string remote = base::addrText(ss);
    std::string host = base::hostOf(remote);
    std::string key = base::shareKey(host);
    std::shared_ptr<Connection> inShare;
    bool refused = false;
    {
      std::lock_guard lock(mu);
      auto known = perAddr.find(key);
      if (known != perAddr.end() && known->second.conns >= opts.maxConnectionsPerAddress) {
        // At its address's cap: one of the share's own strangers that has
        // made no progress gives way (the newcomer may be the owner's).
        inShare = std::static_pointer_cast<Connection>(account.makeRoomInShare(key));
        refused = !inShare;
      }
      if (!refused) {
        perAddr[key].conns++;
        pending++;
      }
    }
    if (inShare) closeConnection(inShare);
    inShare.reset();
    if (refused) {
      ::close(fd);
      logRefusal(host, "connections", "too many at once from this address, each of them in the middle of a request");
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

// roomForOne answers true when the table has a place for a newcomer and
// the strangers' total room for its place. Without, it waits for one to
// come and makes a stranger give way. Those made to give way keep their
// places, counted beside the table's, until they are gone; while more than
// closingMost of them (or, for the total, more than an eighth of it) are
// still closing, the newcomer waits in the kernel's queue until the first
// of them is gone. False: look again.
bool ServerCore::roomForOne() {
  bool tableFull;
  {
    std::lock_guard lock(mu);
    std::erase_if(closing, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    tableFull = conns.size() + pending >= places + closing.size();
    if (!tableFull && !account.full()) return true;
  }
  pollfd p{listenFd, POLLIN, 0};
  if (::poll(&p, 1, 250) <= 0 || stopping) return false;
  std::weak_ptr<Connection> gone;
  if (!giveWay(gone)) {
    if (!tableFull) return true;  // the account decides as it joins
    // Nobody can: every place is the owner's. The newcomer is refused
    // rather than left to wake this thread again and again.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    logRefusal(base::hostOf(base::addrText(ss)), "connections", "the server is full (every place is held by the owner's connections)");
    return false;
  }
  std::unique_lock lock(mu);
  closing.push_back(gone);
  if (closing.size() <= closingMost && (tableFull || account.leaving() < opts.strangerTotal / 8)) return true;
  cv.wait_for(lock, std::chrono::seconds(1), [&] { return stopping || closing.front().expired(); });
  return false;
}

// giveWay makes the first stranger in line give way and names it in gone;
// false when nobody can.
bool ServerCore::giveWay(std::weak_ptr<Connection>& gone) {
  auto v = std::static_pointer_cast<Connection>(account.makeRoom());
  if (!v) return false;
  gone = v;
  closeConnection(v);
  return true;
}

// outOfDescriptors: accept found none left while the table had room (the
// service's other work holds them). A stranger gives way, and the next
// newcomer is taken once it is gone; with none to, the newcomer is taken
// on the reserve descriptor and closed at once, so that it does not wake
// the accepting thread again and again.
void ServerCore::outOfDescriptors() {
  std::weak_ptr<Connection> gone;
  if (giveWay(gone)) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(1), [&] { return stopping || gone.expired(); });
    return;
  }
  if (reserveFd < 0) reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (reserveFd >= 0) {
    ::close(reserveFd);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    // Another thread may have taken the number meanwhile: then the reserve
    // is taken back after the next accepted connection.
    reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      logRefusal(base::hostOf(base::addrText(ss)), "connections", "the service is out of file descriptors");
      return;
    }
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
