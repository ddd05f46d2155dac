// Accepting connections: the accepting thread, the per-address table,
// what happens when descriptors run out, and the client address forms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstring>

#include "base/files.h"
#include "httpd/core.h"

namespace httpd {

namespace bsys = boost::system;
using tcp = asio::ip::tcp;

// writeRefusals writes the refusals' tally, once a minute (or now).
void ServerCore::writeRefusals(bool now) {
  auto t = Clock::now();
  if (!now && t - refusalsWritten < std::chrono::minutes(1)) return;
  refusalsWritten = t;
  auto line = refusals.summary("the last minute");
  if (!line.empty()) log(line);
}

// lookAtDoor looks at what a newcomer has sent already, without waiting
// for it: a first segment showing the owner's session (or a browser the
// owner signed in from) in its whole lines. A newcomer with nothing yet is
// a plain stranger on its header.
namespace {

// oneWholeRequest: the segment is one request and nothing more, its header
// and the body it announces (no body in chunks): it is answered as soon as
// it has a place, and holds no header open meanwhile.
bool oneWholeRequest(std::string_view d) {
  size_t end = d.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  size_t body = 0;
  for (size_t at = d.find("\r\n") + 2; at < end + 2;) {
    size_t eol = d.find("\r\n", at);
    auto line = d.substr(at, eol - at);
    at = eol + 2;
    constexpr std::string_view te = "transfer-encoding:", cl = "content-length:";
    if (line.size() >= te.size() && equalFold(line.substr(0, te.size()), te)) return false;
    if (line.size() >= cl.size() && equalFold(line.substr(0, cl.size()), cl)) {
      auto v = base::trimSpace(line.substr(cl.size()));
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), body);
      if (ec != std::errc() || p != v.data() + v.size()) return false;
    }
  }
  return d.size() - (end + 4) == body;
}

}  // namespace

Door ServerCore::lookAtDoor(int fd, const std::string& remote, bool* looked, bool* whole, bool* ready, int* seen) {
  thread_local std::vector<char> seg(16384);
  seg.resize(std::max<size_t>(opts.maxHeaderBytes, 2048));
  ssize_t n = ::recv(fd, seg.data(), seg.size(), MSG_PEEK | MSG_DONTWAIT);
  if (seen) *seen = n > 0 ? static_cast<int>(n) : 0;
  if (looked) *looked = n != 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  // Whole: its header's end has come (what follows says it is not the
  // owner's, or it returns before this is read).
  if (whole) *whole = n > 0 && std::string_view(seg.data(), static_cast<size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
  if (ready) *ready = n > 0 && oneWholeRequest(std::string_view(seg.data(), static_cast<size_t>(n)));
  if (n <= 0 || (!opts.isOwner && !opts.isRemembered)) return Door::stranger;
  std::string_view d(seg.data(), static_cast<size_t>(n));
  size_t end = d.rfind('\n');
  if (end == std::string_view::npos) return Door::stranger;
  // A cookie line cut by the segment's end still shows its whole pairs,
  // those before its last ';' (a browser's header is often longer than one
  // segment, with its cookies last).
  std::string lines(d.substr(0, end + 1));
  auto cut = d.substr(end + 1);
  if (cut.size() > 7 && equalFold(cut.substr(0, 7), "cookie:") && cut.rfind(';') != std::string_view::npos) {
    lines.append(cut.substr(0, cut.rfind(';'))).append("\r\n");
  }
  d = lines;
  Request req;
  req.remoteAddr = remote;
  if (!addCookieLines(d, req)) return Door::stranger;
  if (opts.isOwner && opts.isOwner(req)) return Door::owner;
  if (opts.isRemembered) {
    // The request line names the path it asks for.
    auto line = d.substr(0, d.find('\n'));
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto target = line.substr(sp + 1);
      target = target.substr(0, std::min(target.find(' '), target.find('?')));
      req.path = decodePath(target);
      if (opts.isRemembered(req)) return Door::remembered;
    }
  }
  return Door::stranger;
}

// acceptLoop takes new connections on a thread of its own, at the pace the
// kernel offers them: it never waits on those leaving, on descriptors or
// on the door (what those leaving hold is bounded by hurrying the oldest
// of them). The reactor's record of each socket is made here, where
// nothing else is allocated, so the records (which the reactor keeps for
// reuse) do not pin the pages of freed connections after a crowd has
// left. Who waits at the door, who gives way and who is refused there:
// see README.md.
void ServerCore::acceptLoop() {
  bool starved = false;  // out of descriptors with none to let go of
  while (!stopping) {
    hurryClosing();
    admitWaiting();
    // Besides the listener, those at the door of which nothing has come
    // yet: their first bytes wake the thread.
    thread_local std::vector<pollfd> ps;
    ps.assign(1, pollfd{starved ? -1 : listenFd, POLLIN, 0});
    for (auto& w : door)
      if (!w.looked && w.door == Door::stranger) ps.push_back(pollfd{w.fd, POLLIN, 0});
    int wait = starved ? 5 : door.empty() ? 250 : 20;
    starved = false;
    if (::poll(ps.data(), ps.size(), wait) <= 0 || stopping || !(ps[0].revents & POLLIN)) continue;
    // A few at a time, then the door again.
    for (int i = 0; i < 64 && !stopping; i++) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (stopping) return;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          starved = !outOfDescriptors();
          break;
        }
        std::lock_guard lock(mu);
        acceptError = std::strerror(errno);
        serveCv.notify_all();
        return;
      }
      if (reserveFd < 0) reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // taken back once one is free
      take(fd, ss, false);
    }
  }
  for (auto& w : door) endAtDoor(w);
  door.clear();
  knownAtDoor = 0;
  atDoor = 0;
}

// take looks at a newcomer the kernel handed over and lets it in, keeps
// it at the door or refuses it. onReserve: it was taken on the descriptor
// kept in reserve, none being left; only the owner's, or one that may
// still show the session, is kept then.
void ServerCore::take(int fd, const sockaddr_storage& ss, bool onReserve) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string remote = base::addrText(ss);
  bool looked = false, whole = false, ready = false;
  int seen = -1;
  Door d = lookAtDoor(fd, remote, &looked, &whole, &ready, &seen);
  Waiting w{fd, ss.ss_family == AF_INET6, remote, base::hostOf(remote), {}, d, Clock::now()};
  w.seen = seen;
  w.looked = looked;
  w.whole = whole && w.door == Door::stranger;
  w.ready = ready && w.whole;
  w.lookedAt = w.since;
  w.key = base::shareKey(w.host);
  if (w.door == Door::remembered && !takeRemembered(w.key)) w.door = Door::stranger;
  w.known = w.door == Door::stranger && !w.whole && ownerPlaces.known(w.host);
  if (onReserve && w.door != Door::owner && w.looked && !w.known) {
    closeAbortively(fd);
    if (w.door == Door::remembered) letGoRemembered(w.key);
    logRefusal(w.host, "connections", "the service is out of file descriptors");
    return;
  }
  if (w.door == Door::stranger) {
    // A stranger's slow read leaves at most this much unsent in the
    // kernel (what its window lets through is taken and acknowledged at
    // the reader's pace); a fast reader keeps the full window. The
    // owner's connection has no such bound once it shows.
    int unsent = static_cast<int>(kSendQueue / 2);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  }
  if (!countFor(w)) {
    // At its address's cap with none of its own to give way now: it waits
    // at the door (its header may show the session, or one of its own
    // may leave or fall silent), a second at the most.
    w.capped = true;
    waitAtDoor(std::move(w));
    return;
  }
  // A known one waits at the door until its header is whole even with a
  // place free: there nobody makes it give way.
  if (w.known || !placeFor(w.door, w.key)) {
    waitAtDoor(std::move(w));
    return;
  }
  admit(std::move(w));
}

// countFor counts a newcomer for its address. At the address's cap, one
// of its share's strangers that has made no progress gives way to one
// that is not the owner's; false when none can (it is not counted then).
bool ServerCore::countFor(const Waiting& w) {
  std::shared_ptr<Connection> inShare;
  bool refused = false;
  {
    std::lock_guard lock(mu);
    auto known = perAddr.find(w.key);
    if (w.door != Door::owner && known != perAddr.end() && known->second.conns >= opts.maxConnectionsPerAddress) {
      inShare = std::static_pointer_cast<Connection>(account.makeRoomInShare(w.key));
      refused = !inShare;
    }
    if (!refused) perAddr[w.key].conns++;
  }
  if (inShare) closeConnection(inShare);
  return !refused;
}

// placeFor answers true when the table has a place for a newcomer and the
// strangers' total room for its place, making a stranger give way when it
// has not. Those made to give way keep their places, counted beside the
// table's, until they are gone. The owner's newcomer, or a browser's the
// owner signed in from, always has one; a stranger's has none when nobody
// can give way to it.
bool ServerCore::placeFor(Door d, const std::string& key) {
  bool tableFull;
  {
    std::lock_guard lock(mu);
    std::erase_if(closing, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    tableFull = conns.size() + pending >= places + closing.size();
    if (!tableFull && !account.full()) return true;
    // Those hurried are not gone yet: a stranger's newcomer makes nobody
    // else give way till they are (it waits at the door meanwhile).
    if (d == Door::stranger && closing.size() >= 2 * closingMost) return !tableFull;
  }
  std::weak_ptr<Connection> gone;
  if (giveWay(gone, d == Door::owner, key)) {
    {
      std::lock_guard lock(mu);
      closing.push_back(std::move(gone));
    }
    hurryClosing();
    return true;
  }
  return d != Door::stranger || !tableFull;  // with room in the table, the account decides as it joins
}

// waitAtDoor keeps a newcomer that is not (yet) the owner's at the door.
// A known one (from where the owner's session was seen) is looked at
// there until its header is whole, and no other one ends it. The others
// are a few; when they fill the door the accepting thread still takes
// every newcomer from the kernel at the pace they come (so the owner's,
// behind a crowd in the kernel's queue, is looked at at once), and who
// goes is as README.md says ("A full door").
void ServerCore::waitAtDoor(Waiting w) {
  if (w.known && knownAtDoor >= kDoorMost) w.known = false;
  if (w.known) {
    knownAtDoor++;
  } else if (door.size() - knownAtDoor >= kDoorMost) {
    auto plain = [](const Waiting& d) { return !d.known; };
    auto gone = std::find_if(door.begin(), door.end(), plain);
    if (Clock::now() - gone->since < std::chrono::seconds(1)) {
      gone = door.end();
      bool fresh = !account.wasTurnedAway(w.key), coming = !w.whole && fresh;
      if (fresh || w.ready || !w.looked) {
        // A newcomer whose whole request came, or of which nothing has
        // come yet (its request may be a whole one still on its way: it is
        // not refused before it was looked at), or from a share not turned
        // away of late (a header whose body follows it), takes only the
        // place of one whose header is still coming.
        gone = std::find_if(door.begin(), door.end(), [&](const Waiting& d) {
          return !d.known && (coming || !d.whole) && account.wasTurnedAway(d.key);
        });
        if (gone == door.end() && coming)
          gone = std::find_if(door.begin(), door.end(), [](const Waiting& d) { return !d.known && d.whole; });
      }
      if (gone == door.end()) {
        endAtDoor(w);
        return;
      }
    }
    endAtDoor(*gone);
    door.erase(gone);
  }
  door.push_back(std::move(w));
  atDoor = door.size();
}

// endAtDoor refuses one at the door, at once.
void ServerCore::endAtDoor(Waiting& w) {
  if (w.capped) closeAbortively(w.fd);
  else refuse(w.fd, w.key, w.host, "the server is full (no place could be made, and its door is full)");
}

// admitWaiting lets in those waiting at the door, the first first, while
// there are places for them; one whose first segment now shows the owner's
// session goes in at once. What one sent is looked at again (the cookie
// checks run again) only when more of it has come, at most every 5 ms. A
// known one stays there until its header came whole without the session,
// or has not come in a second: from then on it is a stranger, met as a
// newcomer would be. One at its address's cap is counted there as soon as
// one of its own can give way or has left, and refused once it has
// waited a second.
void ServerCore::admitWaiting() {
  auto now = Clock::now();
  std::vector<Waiting> strangersNow;
  for (auto it = door.begin(); it != door.end();) {
    bool looked = it->looked, whole = it->whole, ready = it->ready;
    bool again = it->door == Door::stranger && !whole && (!looked || now - it->lookedAt >= std::chrono::milliseconds(5));
    if (again) {
      it->lookedAt = now;
      int avail = 0;
      int most = static_cast<int>(std::max<size_t>(opts.maxHeaderBytes, 2048));
      again = ::ioctl(it->fd, FIONREAD, &avail) != 0 || std::min(avail, most) != it->seen;
    }
    if (again && lookAtDoor(it->fd, it->remote, &looked, &whole, &ready, &it->seen) == Door::owner) {
      it->door = Door::owner;
      int most = -1;
      ::setsockopt(it->fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &most, sizeof most);
      Waiting w = std::move(*it);
      it = door.erase(it);
      if (w.known) knownAtDoor--;
      if (w.capped) {
        std::lock_guard lock(mu);
        perAddr[w.key].conns++;
      }
      placeFor(Door::owner);
      admit(std::move(w));
      continue;
    }
    it->looked = looked;
    it->whole = whole;
    it->ready = ready && whole;
    bool late = now - it->since >= std::chrono::seconds(1);
    if (it->known && (whole || late)) {
      knownAtDoor--;
      it->known = false;
      strangersNow.push_back(std::move(*it));
      it = door.erase(it);
      continue;
    }
    if (it->capped && !it->known && now - it->countedAt >= std::chrono::milliseconds(5)) {
      it->countedAt = now;
      if (countFor(*it)) {
        it->capped = false;
      } else if (late) {
        Waiting w = std::move(*it);
        it = door.erase(it);
        refuseAtCap(w);
        continue;
      }
    }
    ++it;
  }
  for (auto& w : strangersNow) waitAtDoor(std::move(w));
  for (auto it = door.begin(); it != door.end();) {
    if (it->capped || it->known) {
      ++it;
      continue;
    }
    if (!placeFor(Door::stranger, it->key)) break;
    Waiting w = std::move(*it);
    it = door.erase(it);
    admit(std::move(w));
  }
  atDoor = door.size();
}

// admit hands a newcomer to its loop, dealt out in turn.
void ServerCore::admit(Waiting w) {
  {
    std::lock_guard lock(mu);
    pending++;
  }
  // A stranger's place counts in its share from now.
  if (w.door == Door::stranger) account.expect(w.key);
  Loop& loop = *loops[nextLoop++ % loops.size()];
  tcp::socket sock(asio::make_strand(loop.ioc));
  bsys::error_code ec;
  sock.assign(w.v6 ? tcp::v6() : tcp::v4(), w.fd, ec);
  if (ec) {
    ::close(w.fd);
    if (w.door == Door::stranger) account.unexpect(w.key);
    if (w.door == Door::remembered) letGoRemembered(w.key);
    std::lock_guard lock(mu);
    pending--;
    if (--perAddr[w.key].conns == 0) perAddr.erase(w.key);
    return;
  }
  // The connection itself is made on the loop.
  asio::post(loop.ioc, [self = shared_from_this(), &loop, sock = std::move(sock), remote = std::move(w.remote),
                        d = w.door]() mutable { openConnection(std::move(self), loop, std::move(sock), std::move(remote), d); });
}

// refuse ends a newcomer that was counted for its address, at once; why,
// when given, is logged.
void ServerCore::refuse(int fd, const std::string& key, const std::string& host, const char* why) {
  closeAbortively(fd);
  account.turnedAway(key);
  {
    std::lock_guard lock(mu);
    auto it = perAddr.find(key);
    if (it != perAddr.end() && --it->second.conns == 0) perAddr.erase(it);
  }
  if (why) logRefusal(host, "connections", why);
}

// refuseAtCap ends a stranger's newcomer at its address's cap (never
// counted there), at once.
void ServerCore::refuseAtCap(const Waiting& w) {
  closeAbortively(w.fd);
  if (w.door == Door::remembered) letGoRemembered(w.key);
  account.turnedAway(w.key);
  logRefusal(w.host, "connections", "too many at once from this address, each of them in the middle of a request");
}

bool ServerCore::takeRemembered(const std::string& key) {
  std::lock_guard lock(mu);
  auto& n = rememberedBy[key];
  if (n >= kRememberedPerShare || remembered >= kRememberedMost) {
    if (n == 0) rememberedBy.erase(key);
    return false;
  }
  n++;
  remembered++;
  return true;
}

void ServerCore::letGoRemembered(const std::string& key) {
  std::lock_guard lock(mu);
  auto it = rememberedBy.find(key);
  if (it == rememberedBy.end()) return;
  remembered--;
  if (--it->second == 0) rememberedBy.erase(it);
}

void OwnerPlaces::seen(const std::string& host) {
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  auto it = at_.find(host);
  if (it != at_.end()) {
    it->second = now;
    return;
  }
  if (at_.size() >= kMost) {
    at_.erase(std::min_element(at_.begin(), at_.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  at_.emplace(host, now);
}

bool OwnerPlaces::known(const std::string& host) const {
  std::lock_guard lock(mu_);
  auto it = at_.find(host);
  return it != at_.end() && Clock::now() - it->second < kFor;
}

void closeAbortively(int fd) {
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// giveWay makes the first stranger in line give way (for the owner's
// newcomer, one making progress too) and names it in gone; false when
// nobody can.
bool ServerCore::giveWay(std::weak_ptr<Connection>& gone, bool forOwner, const std::string& key) {
  auto v = std::static_pointer_cast<Connection>(account.makeRoom(forOwner, key));
  if (!v) return false;
  gone = v;
  closeConnection(v);
  return true;
}

// outOfDescriptors: accept found none left while the table had room (the
// service's other work holds them). Nothing waits for one to come back:
// the oldest leaving is reset at once (a stranger gives way first when
// none is leaving), and the newcomer is taken on the descriptor kept in
// reserve and looked at; the owner's (or one that may yet show the
// session) is kept, a stranger's is refused at once, so that it does not
// wake the accepting thread again and again. With no reserve left (the
// owner's newcomer holds it), the door's longest waiting stranger is
// refused to make one. False when there was none to be had.
bool ServerCore::outOfDescriptors() {
  std::weak_ptr<Connection> gone;
  if (account.leavingCount() > 0 || giveWay(gone, false)) {
    if (!gone.expired()) {
      std::lock_guard lock(mu);
      closing.push_back(gone);
    }
    size_t n = account.leavingCount();
    hurryLeaving(SIZE_MAX, n > 0 ? n - 1 : 0);
  }
  if (reserveFd < 0) reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (reserveFd < 0) {
    auto plain = std::find_if(door.begin(), door.end(), [](const Waiting& d) { return !d.known; });
    if (plain == door.end()) return false;
    endAtDoor(*plain);
    door.erase(plain);
    atDoor = door.size();
    reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (reserveFd < 0) return false;
  }
  ::close(reserveFd);
  reserveFd = -1;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return reserveFd >= 0;
  }
  take(fd, ss, true);
  // Another thread may have taken the number meanwhile, or the newcomer
  // kept it: then the reserve is taken back once one is free.
  reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}

// scheduleTrim gives memory back to the system after many clients left,
// and now and then reads the board's own networks again (shareKey, which
// the accepting thread asks, only reads what was read here).
void ServerCore::scheduleTrim() {
  base::refreshOwnPrefixes(std::chrono::seconds(30));
  trimTimer->expires_after(std::chrono::seconds(2));
  trimTimer->async_wait([self = shared_from_this()](bsys::error_code ec) {
    if (ec || self->stopping) return;
    self->writeRefusals();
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
