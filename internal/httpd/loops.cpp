// The server's loops and their threads (with the watcher's ceiling on
// extra ones), its start and shutdown, and the Server's methods.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "httpd/core.h"

namespace httpd {

// processorsWeMayUse counts the processors this process may run on.
size_t processorsWeMayUse() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
  return 2;
}


// ---- Loop threads

namespace {
struct LoopThreadArg {
  std::shared_ptr<ServerCore> core;
  Loop* loop;
  bool helper;
};

void* loopThreadMain(void* p) {
  std::unique_ptr<LoopThreadArg> a(static_cast<LoopThreadArg*>(p));
  a->core->runLoop(*a->loop, a->helper);
  return nullptr;
}
}  // namespace

// startThread starts a thread on the loop, with a stack that holds the
// deepest input the routes accept (loopMu held).
bool ServerCore::startThread(Loop& l, bool helper) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, opts.workerStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new LoopThreadArg{shared_from_this(), &l, helper};
  l.threads++;
  liveThreads++;
  pthread_t th;
  bool ok = pthread_create(&th, &attr, &loopThreadMain, arg) == 0;
  if (!ok) {
    delete arg;
    l.threads--;
    liveThreads--;
  }
  pthread_attr_destroy(&attr);
  return ok;
}

// runLoop runs the loop on this thread. A helper leaves as soon as the
// loop has another free thread, or when the server stops.
void ServerCore::runLoop(Loop& l, bool helper) {
  if (!helper) {
    l.ioc.run();
  } else {
    while (!l.ioc.stopped()) {
      l.ioc.run_one_for(std::chrono::seconds(1));
      if (l.threads.load() - l.busy.load() <= 1) continue;
      std::lock_guard lock(loopMu);
      if (l.threads.load() - l.busy.load() > 1) {
        l.threads--;
        liveThreads--;
        loopCv.notify_all();
        return;
      }
    }
  }
  std::lock_guard lock(loopMu);
  l.threads--;
  liveThreads--;
  loopCv.notify_all();
}

// watch gives a loop another thread when every thread of it has been held
// by the same handlers for a moment (5 ms), so a handler that waits on
// something never holds up the connections that share its loop. It sleeps
// while no loop is wholly held: the handler that takes a loop's last free
// thread wakes it.
void ServerCore::watch() {
  constexpr auto kPatience = std::chrono::milliseconds(5);
  std::unique_lock lock(loopMu);
  while (!stopping) {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& lp : loops) {
      Loop& l = *lp;
      if (l.busy.load() < l.threads.load()) {
        l.held = false;
        continue;
      }
      uint64_t done = l.finished.load();
      if (!l.held || done != l.seen) {
        l.held = true;
        l.seen = done;
        l.heldAt = now;
      }
      if (now - l.heldAt >= kPatience) {
        // Never past the ceiling: at it, the loop waits for its own
        // threads, and the watcher looks again a moment later.
        if (liveThreads < loops.size() + static_cast<size_t>(std::max(opts.maxExtraThreads, 0))) {
          startThread(l, true);
          l.held = false;
          continue;
        }
        l.heldAt = now;
      }
      next = std::min(next, l.heldAt + kPatience);
    }
    if (next != Clock::time_point::max()) {
      loopCv.wait_until(lock, next, [&] { return stopping.load(); });
      continue;
    }
    // Nothing is held: sleep until a handler takes a loop's last thread.
    watcherParked = true;
    bool held = false;
    for (auto& lp : loops) held = held || lp->busy.load() >= lp->threads.load();
    if (!held) loopCv.wait(lock, [&] { return !watcherParked || stopping; });
    watcherParked = false;
  }
}

// start runs the loops, the accepting thread and the watcher.
void ServerCore::start() {
  rlimit rl{};
  size_t openFiles = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 1u << 20;
  places = placesFor(openFiles, opts.maxConnections);
  closingMost = std::max<size_t>(1, (openFiles > 2 * places ? openFiles - 2 * places : 0) / 8);
  account.setPlaces(places);
  // The accepting thread waits in poll, never in accept.
  ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
  reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  trimTimer.emplace(loops[0]->ioc);
  scheduleTrim();
  {
    std::lock_guard lock(loopMu);
    for (auto& l : loops) {
      l->work.emplace(l->ioc.get_executor());
      startThread(*l, false);
    }
  }
  watcher = std::thread([this] { watch(); });
  acceptThread = std::thread([this] { acceptLoop(); });
}

// shutdown closes the listener and every connection, stops the loops and
// waits for their threads. A second caller waits for the first.
void ServerCore::shutdown() {
  std::lock_guard shut(shutMu);
  {
    std::lock_guard lock(mu);
    stopping = true;
    serveCv.notify_all();
    cv.notify_all();
  }
  if (finished) return;
  // Wakes the accepting thread.
  if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
  if (trimTimer) asio::post(loops[0]->ioc, [self = shared_from_this()] { self->trimTimer->cancel(); });
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(mu);
    for (auto& [p, w] : conns)
      if (auto s = w.lock()) all.push_back(std::move(s));
  }
  for (auto& s : all) closeConnection(s);
  all.clear();
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return conns.empty() && pending == 0; });
  }
  {
    std::unique_lock lock(loopMu);
    loopCv.notify_all();  // the watcher
    for (auto& l : loops) {
      l->work.reset();
      l->ioc.stop();
    }
    loopCv.wait_for(lock, std::chrono::seconds(10), [&] { return liveThreads == 0; });
    if (liveThreads == 0) {
      // Nothing runs the loops now: what still waits in them (the trim
      // timer, a late close) runs here and lets go of the server.
      if (trimTimer) trimTimer->cancel();
      for (auto& l : loops) {
        l->ioc.restart();
        l->ioc.poll();
      }
    }
  }
  auto self = std::this_thread::get_id();
  if (acceptThread.joinable() && acceptThread.get_id() != self) acceptThread.join();
  if (watcher.joinable() && watcher.get_id() != self) watcher.join();
  if (listenFd >= 0) {
    ::close(listenFd);
    listenFd = -1;
  }
  if (reserveFd >= 0) {
    ::close(reserveFd);
    reserveFd = -1;
  }
  writeRefusals(true);  // what the last minute's tally holds
  finished = true;
}

// ---- Server

Server::Server(Route route, ServerOptions opts) : core_(std::make_shared<ServerCore>(nullptr, std::move(opts))) {
  core_->single = std::move(route);
  ServerCore* core = core_.get();
  core_->dispatch = [core](Request& q, Response& s) -> const Route* {
    return core->single.admit(q, s) ? &core->single : nullptr;
  };
}

Server::Server(const Router& routes, ServerOptions opts)
    : core_(std::make_shared<ServerCore>(
          [&routes](Request& q, Response& s) { return routes.route(q, s); }, std::move(opts))) {}

Server::~Server() { stop(); }

base::Result<void> Server::listen(const std::string& addr) {
  raiseOpenFileLimit();
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::errorf("listen tcp {}: missing port in address", addr);
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return base::errorf("listen tcp {}: {}", addr, gai_strerror(rc));
  std::string lastErr = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = std::strerror(errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 4096) != 0) {
      lastErr = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    core_->listenFd = fd;
    freeaddrinfo(res);
    return base::ok();
  }
  freeaddrinfo(res);
  return base::errorf("listen tcp {}: bind: {}", addr, lastErr);
}

base::Result<void> Server::serve() {
  auto& c = *core_;
  {
    std::lock_guard shut(c.shutMu);
    if (c.stopping) return base::ok();
    if (c.listenFd < 0) return base::Error("http: server is not listening");
    if (c.started) return base::Error("http: server is already serving");
    c.started = true;
    c.start();
  }
  std::string err;
  {
    std::unique_lock lock(c.mu);
    c.serveCv.wait(lock, [&] { return c.stopping || !c.acceptError.empty(); });
    err = c.acceptError;
  }
  c.shutdown();  // or waits for stop()'s
  if (!err.empty()) return base::errorf("http: accept: {}", err);
  return base::ok();
}

void Server::start() {
  thread_ = std::make_unique<std::thread>([this] { (void)serve(); });
}

void Server::stop() {
  core_->shutdown();
  if (thread_ && thread_->joinable() && thread_->get_id() != std::this_thread::get_id()) thread_->join();
}

size_t Server::openConnections() const {
  std::lock_guard lock(core_->mu);
  return core_->conns.size();
}

size_t Server::idleConnections() const {
  size_t n = 0;
  for (auto& l : core_->loops) n += l->idle.load();
  return n;
}

size_t Server::deliveringConnections() const {
  size_t n = 0;
  for (auto& l : core_->loops) n += l->delivering.load();
  return n;
}

size_t Server::closingConnections() const {
  size_t n = 0;
  for (auto& l : core_->loops) n += l->closing.load();
  return n;
}

size_t Server::strangerBytesHeld() const { return core_->account.total(); }

size_t Server::waitingAtDoor() const { return core_->atDoor.load(); }

size_t Server::openStreams() const {
  std::lock_guard lock(core_->mu);
  return core_->streams;
}

}  // namespace httpd
