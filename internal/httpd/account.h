// The strangers' account: what connections that have not shown the owner's
// session hold, per share and in total, and who gives way when a cap is
// reached. It knows nothing of sockets: a connection keeps a Seat, tells
// the account what it holds (a Holding) and its moments (a header begins,
// it is on a header with its body not begun or behind the minimum rate, it
// makes progress, it waits idle, it closes after its answer, it leaves);
// the account answers which connections must give way. The rules (what
// counts, the caps, progress, who gives way in what order, turned-away
// shares) are stated once, in README.md beside this file.
//
// A stranger chosen from the idle or header lines is taken out of them
// under its lane's lock, so one that wakes or finishes its header in the
// meantime is either passed over or learns at once that it gives way.
//
// A plain request takes no lock shared between loops: what a connection
// holds is added to atomic sums, and its idle wait is kept by its loop's
// lane. The one lock is taken when a connection joins or leaves, closes
// after its answer, passes a cap, or moves its share's rank.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace httpd {

// What a stranger's connection holds besides its buffers: its place in the
// table (the connection, its socket's records, its timer), each field of
// its header (the parser's copy and the request's), a deferred answer it
// waits for (the request and the answer's state), an event stream's place.
constexpr size_t kPlaceCost = 3072;
constexpr size_t kFieldCost = 224;
constexpr size_t kWaitCost = 2048;
constexpr size_t kStreamCost = 1024;
// What a stranger's socket may queue in the kernel for a slow reader:
// half of it unsent (bounded at accept, lifted once the owner's session
// shows), about as much sent and not yet acknowledged. Counted while it
// has an answer or an event stream to send.
constexpr size_t kSendQueue = 32 * 1024;
// What a browser's header may take (user agent, client hints, cookies):
// a connection on its first header within this never makes itself give
// way.
constexpr size_t kBrowserHeader = 8192;
// How long a share turned away (one of its strangers made to give way or
// refused at the door) is remembered as such.
constexpr std::chrono::seconds kTurnedAwayFor{10};
// A stranger on a header that has sent nothing for this long is slower
// than any browser (a lost segment is sent again within about a second).
constexpr std::chrono::milliseconds kSilence{1000};
// A share's fair share is never less than one browser's: this many bytes
// and places.
constexpr size_t kShareFloor = 64 * 1024;
constexpr size_t kSharePlaces = 2;

// placesFor is the connection table's size for a limit of open files and
// the most it may have (ServerOptions::maxConnections). Each place may
// hold two descriptors, its socket and a file it sends; an eighth of the
// limit (64 at least) stays for the rest of the service. With the table
// full a stranger gives way to a newcomer, so strangers never leave the
// owner without a descriptor.
size_t placesFor(size_t openFiles, size_t most);

// Holding is what a connection holds now, from its buffers.
struct Holding {
  size_t readBuffer = 0;   // its read buffer's capacity
  size_t headerBytes = 0;  // of the header being read: what has come
  size_t headerFields = 0, headerChars = 0;  // the parsed header: fields, and bytes of names, values and target
  size_t body = 0;         // body bytes kept (capacity)
  size_t answer = 0;       // the answer being written (capacity)
  size_t events = 0;       // queued event bytes
  size_t sending = 0;      // what is left to send of the answer (or, for a stream, kSendQueue)
  size_t unsentBound = kSendQueue / 2;  // what its socket may hold unsent (TCP_NOTSENT_LOWAT), counted with kSendQueue / 2 in flight
  bool waiting = false;    // waits for a deferred answer
  bool stream = false;     // an event stream's client
};

// charge turns what a connection holds into what the account counts: what
// the heap holds for it.
size_t charge(const Holding& h);

class Account {
  struct Share;

 public:
  using Victims = std::vector<std::shared_ptr<void>>;

  // Seat is one connection's record in the account; the connection keeps
  // it (it must not move) and the account links it into its lines.
  class Seat {
   public:
    Seat() = default;
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    // What the account counts of it now.
    size_t counted() const { return counted_.load(std::memory_order_relaxed); }
    // Made to give way (or gave way itself): it ends.
    bool gaveWay() const { return leaving_.load(std::memory_order_acquire); }
    // Of those leaving, named to end at once (hurry): it ends with a reset.
    bool hurried() const { return hurried_.load(std::memory_order_acquire); }

   private:
    friend class Account;
    Share* share_ = nullptr;
    std::string key_;
    size_t lane_ = 0;
    std::weak_ptr<void> self_;
    uint64_t age_ = 0;
    bool joined_ = false;
    bool expected_ = false;  // its place is counted in its share, before it joins
    bool spent_ = false;  // under the account's lock
    bool chosenOnHeader_ = false;  // chosen from a header line (under the account's lock)
    std::atomic<bool> arriving_{true};
    std::atomic<bool> leaving_{false};
    std::atomic<bool> idle_{false};
    std::atomic<bool> hurried_{false};
    bool inLeaving_ = false;  // in the line of those leaving, not yet hurried (under the account's lock)
    std::atomic<int64_t> idleSince_{0};
    std::atomic<size_t> counted_{0};
    size_t leavingCounted_ = 0;  // what moved to the leaving sums
    // On a header (under its lane's lock): when it began, when a byte of it
    // last came.
    std::atomic<bool> onHeader_{false};
    std::atomic<int64_t> headerAt_{0}, heardAt_{0};
    bool fresh_ = false;  // its share was not turned away of late when its header began
    Seat *heardPrev_ = nullptr, *heardNext_ = nullptr;
    Seat *headPrev_ = nullptr, *headNext_ = nullptr;
    Seat *agePrev_ = nullptr, *ageNext_ = nullptr;
    Seat *sharePrev_ = nullptr, *shareNext_ = nullptr;
    Seat *spentPrev_ = nullptr, *spentNext_ = nullptr;
    Seat *idlePrev_ = nullptr, *idleNext_ = nullptr;
    Seat *leavingPrev_ = nullptr, *leavingNext_ = nullptr;
  };

  // A connection made to give way still holds its memory until it has
  // closed: it stays counted (as leaving) till then. Past the total by a
  // quarter, leaving ones included, a connection that grows past a
  // browser's header gives way itself at once. lanes: one per loop.
  Account(size_t total, size_t share, size_t lanes);
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // bind names the seat's share, its loop's lane and the object a victim's
  // handle keeps alive; once, before anything else. expected: its place
  // was counted at the door (expect).
  void bind(Seat& s, std::string key, size_t lane, std::weak_ptr<void> self, bool expected = false);
  // expect counts a stranger's newcomer's place in its share from when it
  // is taken at the door, before its connection is made; unexpect, when
  // its connection is never made.
  void expect(const std::string& key);
  void unexpect(const std::string& key);
  // hold sets what the seat holds now (joining the account the first
  // time), making room as the rules say; false when it must give way
  // itself (it then leaves the line). Holding less always succeeds.
  bool hold(Seat& s, const Holding& h, Victims& out);
  // heard: bytes of its header came. arrived: it makes progress.
  void heard(Seat& s);
  void arrived(Seat& s);
  // begin: a request's header begins (the first, after idling, or
  // pipelined). lag: its header is whole but its body has not begun or
  // falls behind the minimum rate; it is on its header still. rest: it
  // waits idle for its next request. begin and rest answer false when it
  // was made to give way.
  bool begin(Seat& s);
  void lag(Seat& s);
  bool rest(Seat& s);
  // spend: it closes after its answer; it gives way first.
  void spend(Seat& s);
  // leave: it is gone, or no longer a stranger. Safe to call again.
  void leave(Seat& s);
  // rejoin: one that left as no longer a stranger is one again; it joins
  // with what it holds next, as one that has been there (no newcomer).
  void rejoin(Seat& s);
  // makeRoom makes the first stranger in line give way (the table is full)
  // for a newcomer, the owner's or a stranger's; null when nobody can.
  // key: the stranger's newcomer's share, when known.
  std::shared_ptr<void> makeRoom(bool forOwner = false, const std::string& key = {});
  // turnedAway remembers that a stranger of the share was refused at the
  // door. One made to give way while on a header is remembered as it is
  // chosen; one that had its answer (closing after it, or idle) or was
  // making progress is not: its browser is no crowd.
  void turnedAway(const std::string& key);
  // wasTurnedAway: a stranger of the share was, within kTurnedAwayFor.
  bool wasTurnedAway(const std::string& key) const;
  // setPlaces names the table's places, which fair shares divide.
  void setPlaces(size_t n);
  // makeRoomInShare makes the first of a share's strangers that has made no
  // progress for a browser's time (kSilence) give way (an address at its
  // connection cap): one closing after its answer, one idle that long, one
  // on a header begun that long ago; null when none. A keep-alive client
  // busy within the second keeps its place, so an address's own
  // connections at its cap do not churn.
  std::shared_ptr<void> makeRoomInShare(const std::string& key);
  // hurry names, the oldest first, those made to give way (or that gave
  // way themselves, whoever made them) and not yet named: as many as
  // bring what the others leaving hold back within mostBytes and their
  // count within mostSeats. Each named ends at once (Seat::hurried).
  Victims hurry(size_t mostBytes, size_t mostSeats);
  // leavingCount: how many are leaving, not yet named by hurry.
  size_t leavingCount() const { return leavingSeats_.load(); }
  // overLeaving: what those leaving and not yet named hold passes
  // mostBytes, or their count mostSeats (no lock).
  bool overLeaving(size_t mostBytes, size_t mostSeats) const {
    size_t l = leaving_.load(), h = hurriedBytes_.load();
    return (l > h ? l - h : 0) > mostBytes || leavingSeats_.load() > mostSeats;
  }
  // useClock replaces the steady clock (for tests).
  void useClock(std::function<std::chrono::steady_clock::time_point()> now) { clock_ = std::move(now); }

  // full: a newcomer's place would pass the total, counting what those
  // made to give way hold until they are gone.
  bool full() const { return total_.load() + kPlaceCost + 2048 > totalCap_; }
  // Whether s's share and the total have more bytes free, making nobody
  // give way: what lets a fast download's socket hold more unsent.
  bool roomFor(const Seat& s, size_t more) const;
  size_t total() const { return total_.load(); }
  size_t leaving() const { return leaving_.load(); }

 private:
  struct Lane;
  enum class Line { idle, header };
  // For whom room is made: a connection growing, a newcomer on its first
  // header (for the total's bytes), a newcomer in the kernel's queue (for a
  // place in a full table), the owner's newcomer.
  enum class For { growth, newcomer, place, owner };
  // A newcomer's share turned away of late (see the order above).
  Seat* pick(Seat* need, For whom, bool turnedAway = false);
  Seat* pickOverShare(Seat* need, bool& over);
  Seat* pickHeader(Seat* need, bool keepYoung, bool turnedAway);
  bool newerGiveWay(Seat& s, size_t grow, Victims& out);
  void seated(Share& sh, bool in);
  void unseat(Share& sh);
  Seat* pickInShare(Share& sh, Seat* need, bool progressed);
  bool claim(Seat& s, Line from);
  void enterHeader(Seat& s);  // its lane's lock held
  int64_t now() const;
  bool makeRoomFor(Seat& s, size_t charge, size_t grow, bool sheltered, Victims& out);
  void evict(Seat& s, Victims* out);
  void unlinkLane(Seat& s);
  void rerank(Share& sh);
  void maybeRerank(Share& sh);

  mutable std::mutex mu_;
  const size_t totalCap_, shareCap_, hardCap_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::unordered_map<std::string, std::unique_ptr<Share>> shares_;
  // Shares holding more than kShareFloor bytes, or kSharePlaces places,
  // the most first; the table's places, and those strangers hold now.
  std::set<std::pair<size_t, Share*>, std::greater<>> byHeld_, byPlaces_;
  size_t seats_ = 0;
  size_t places_ = size_t{1} << 40;
  Seat *oldest_ = nullptr, *newest_ = nullptr;       // every seat in line, by age
  Seat *spentFirst_ = nullptr, *spentLast_ = nullptr;  // closing after their answers
  // Those leaving and not yet hurried, by when they were made to give way;
  // how many, and what those hurried still hold.
  Seat *leavingFirst_ = nullptr, *leavingLast_ = nullptr;
  std::atomic<size_t> leavingSeats_{0}, hurriedBytes_{0};
  std::atomic<size_t> total_{0}, leaving_{0};
  uint64_t nextAge_ = 0;
  std::function<std::chrono::steady_clock::time_point()> clock_;
  // Shares turned away of late: a fingerprint of the share's key and when
  // (milliseconds), in a fixed table probed a few slots from the key's
  // hash (keyed by seed_, drawn at each start), the one remembered longest
  // replaced; written without a lock (a lost or mixed write forgets or
  // misdates one share once).
  static constexpr size_t kRecentSlots = size_t{1} << 16, kRecentProbe = 8;
  std::unique_ptr<std::atomic<uint64_t>[]> recent_;
  uint64_t seed_[2] = {};
};

}  // namespace httpd
