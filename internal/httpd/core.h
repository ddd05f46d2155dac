// The server's shared state: its loops, the table of connections and
// per-address counts, the strangers' account, and the threads that run
// them. Private to the server's sources.
#pragma once

#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/netaddr.h"
#include "httpd/account.h"
#include "httpd/httpd.h"
#include "httpd/refusals.h"

namespace httpd {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class Connection;

// processorsWeMayUse counts the processors this process may run on.
size_t processorsWeMayUse();
// closeConnection ends a connection from any thread.
void closeConnection(const std::shared_ptr<Connection>& c);
struct ServerCore;
struct Loop;
// Door is what a newcomer's first segment showed: nothing of note, the
// owner's session, or a browser the owner signed in from.
enum class Door { stranger, owner, remembered };
// addCookieLines adds the Cookie lines among a header's whole lines in d
// (its request line first) to req; false when there are none.
bool addCookieLines(std::string_view d, Request& req);
// closeAbortively closes a socket with a reset: nothing it had queued stays
// in the kernel.
void closeAbortively(int fd);
// openConnection makes an accepted connection on its loop and starts it.
void openConnection(std::shared_ptr<ServerCore> core, Loop& loop, asio::ip::tcp::socket sock, std::string remote,
                    Door door);



// ---- The server's shared state

struct AddrCount {
  size_t conns = 0, streams = 0;
};

// OwnerPlaces remembers, in memory only, the hosts where the owner's
// session was seen within kFor: at most kMost of them, the one seen
// longest ago replaced. The accepting thread asks it of each newcomer; a
// loop tells it of each request that shows the session.
class OwnerPlaces {
 public:
  static constexpr size_t kMost = 256;
  static constexpr std::chrono::hours kFor{1};
  void seen(const std::string& host);
  bool known(const std::string& host) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> at_;
};

// Loop is one event loop. One thread runs it; while every thread of a loop
// is held by a handler for a moment, the watcher gives it another one.
struct Loop {
  size_t index = 0;  // its lane in the strangers' account
  asio::io_context ioc;
  std::atomic<size_t> idle{0};  // keep-alive connections waiting for a request
  std::atomic<size_t> delivering{0};  // answers with the kernel, not yet acknowledged
  std::atomic<size_t> closing{0};     // closing after an answer the client has whole
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<int> threads{0};  // threads running the loop
  std::atomic<int> busy{0};     // of them, in a handler now
  std::atomic<uint64_t> finished{0};  // handlers ended on this loop
  // The watcher's own record (under the server's loopMu): since when the
  // loop has been held by the same handlers.
  bool held = false;
  uint64_t seen = 0;
  Clock::time_point heldAt;
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(std::function<const Route*(Request&, Response&)> d, ServerOptions o)
      : dispatch(std::move(d)),
        opts(std::move(o)),
        account(opts.strangerTotal, opts.strangerShare, loopCount(opts)) {
    for (size_t i = 0; i < loopCount(opts); ++i) {
      loops.push_back(std::make_unique<Loop>());
      loops.back()->index = i;
    }
  }
  static size_t loopCount(const ServerOptions& o) {
    return o.ioThreads > 0 ? static_cast<size_t>(o.ioThreads) : std::max<size_t>(2, processorsWeMayUse());
  }

  // dispatch answers a request's route with its gates passed, or null when
  // it answered the request already.
  std::function<const Route*(Request&, Response&)> dispatch;
  Route single;  // the one route of a server built on one
  ServerOptions opts;
  Account account;
  std::vector<std::unique_ptr<Loop>> loops;
  size_t nextLoop = 0;  // the accepting thread's turn
  int listenFd = -1;
  int family = AF_INET;
  size_t pending = 0;  // accepted, not yet made on the loop
  size_t places = 0;   // the table's size, for the limit of open files
  // Made to give way for newcomers and not yet gone (under mu), and how
  // many of them may be beside the table's places: their descriptors come
  // out of an eighth of what is kept back. Past it, a stranger's newcomer
  // makes nobody else give way (it waits at the door); the owner's does.
  std::vector<std::weak_ptr<Connection>> closing;
  size_t closingMost = 1;
  // leavingMost: what those made to give way (whoever made them) may hold
  // while still closing, not yet hurried (an eighth of the strangers'
  // total); closingMost bounds how many of them there are.
  size_t leavingMost() const { return opts.strangerTotal / 8; }
  int reserveFd = -1;  // let go of to refuse a newcomer when none are left
  std::thread acceptThread, watcher;
  std::optional<asio::steady_timer> trimTimer;

  // Loop threads: how many live, and the watcher's sleep.
  std::mutex loopMu;
  std::condition_variable loopCv;
  size_t liveThreads = 0;
  std::atomic<bool> watcherParked{false};
  bool started = false, finished = false;
  std::mutex shutMu;  // one shutdown at a time

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;
  std::condition_variable serveCv;  // serve() waits on it (under mu)
  std::unordered_map<std::string, AddrCount> perAddr;
  OwnerPlaces ownerPlaces;
  // Connections of browsers the owner signed in from, let past the
  // strangers' account for their sign-in (under mu): a few per share and
  // in total. takeRemembered counts one in, false when there is no room;
  // letGoRemembered counts one out.
  static constexpr size_t kRememberedPerShare = 4, kRememberedMost = 16;
  std::unordered_map<std::string, size_t> rememberedBy;
  size_t remembered = 0;
  bool takeRemembered(const std::string& key);
  void letGoRemembered(const std::string& key);
  RefusalTally refusals;
  Clock::time_point refusalsWritten = Clock::now();
  size_t streams = 0;
  size_t peakSinceTrim = 0;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> queueLooks{0};  // reads of a connection's kernel queue
  std::string acceptError;

  void log(const std::string& m) {
    if (opts.log) opts.log(m);
  }
  // logRefusal counts a refusal of what to host; why says what happened.
  // The tally is written at most once a minute, off the accepting thread
  // (writeRefusals, from a loop's timer, and at shutdown).
  void logRefusal(const std::string& host, const char* what, const char* why) { refusals.note(host, what, why); }
  void writeRefusals(bool now = false);
  // A newcomer the accepting thread has taken and looked at.
  struct Waiting {
    int fd = -1;
    bool v6 = false;
    std::string remote, host, key;
    Door door = Door::stranger;
    Clock::time_point since;  // taken from the kernel's queue
    bool looked = false;      // something of it had come when looked at
    bool whole = false;       // its whole header had come, without the owner's session
    bool ready = false;       // it came as one whole request, and nothing more
    bool capped = false;      // a stranger's at its address's cap, not counted there
    bool known = false;       // from where the owner's session was seen: looked at till its header is whole
    Clock::time_point lookedAt{};  // when what it sent was last looked at
    int seen = -1;                 // how many bytes of it had come then (-1: none looked at)
    Clock::time_point countedAt{};  // at its address's cap: when it was last tried there
  };
  // At most this many strangers' newcomers wait at the door for a place.
  // Besides them, at most as many from where the owner's session was seen
  // are looked at there until their header is whole.
  static constexpr size_t kDoorMost = 64;
  std::deque<Waiting> door;  // the accepting thread's own
  size_t knownAtDoor = 0;    // of them, known (the accepting thread's own)
  std::atomic<size_t> atDoor{0};  // how many wait there (read by others)
  void acceptLoop();
  // lookAtDoor peeks at what a newcomer sent (seen: how many bytes).
  Door lookAtDoor(int fd, const std::string& remote, bool* looked = nullptr, bool* whole = nullptr,
                  bool* ready = nullptr, int* seen = nullptr);
  bool placeFor(Door d, const std::string& key = {});
  // hurryClosing makes the oldest of those leaving (made to give way, by
  // anyone, or giving way themselves) end at once, with a reset: as many
  // as bring the others back within closingMost and leavingMost. It never
  // waits; any thread may call it.
  void hurryClosing();
  // hurryLeaving: the same, to bounds of the caller's.
  void hurryLeaving(size_t mostBytes, size_t mostSeats);
  // take looks at a newcomer just accepted and lets it in, keeps it at
  // the door or refuses it (onReserve: taken on the reserve descriptor).
  void take(int fd, const sockaddr_storage& ss, bool onReserve);
  void waitAtDoor(Waiting w);
  void endAtDoor(Waiting& w);
  bool countFor(const Waiting& w);
  void refuseAtCap(const Waiting& w);
  void admitWaiting();
  void admit(Waiting w);
  void refuse(int fd, const std::string& key, const std::string& host, const char* why);
  // outOfDescriptors: false when no descriptor could be freed for the
  // next newcomer.
  bool outOfDescriptors();
  bool giveWay(std::weak_ptr<Connection>& gone, bool forOwner, const std::string& key = {});
  void scheduleTrim();
  // enter and leave bracket a handler on a loop thread. A loop whose
  // threads are now all held wakes the watcher if it sleeps.
  void enter(Loop& l) {
    if (l.busy.fetch_add(1) + 1 >= l.threads.load() && watcherParked.load() && watcherParked.exchange(false)) {
      std::lock_guard lock(loopMu);
      loopCv.notify_all();
    }
  }
  void leave(Loop& l) {
    l.busy.fetch_sub(1);
    l.finished.fetch_add(1, std::memory_order_relaxed);
  }
  bool startThread(Loop& l, bool helper);  // loopMu held
  void runLoop(Loop& l, bool helper);
  void watch();
  void start();
  void shutdown();
};

}  // namespace httpd
