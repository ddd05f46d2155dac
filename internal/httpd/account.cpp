#include "httpd/account.h"

#include <algorithm>
#include <random>
#include <string_view>

namespace httpd {

namespace {

using Clock = std::chrono::steady_clock;


// A share's rank moves when what it holds has moved by this much, or by an
// eighth, since it was ranked: small requests move no rank.
constexpr size_t kRankStep = 16 * 1024;

// Intrusive doubly linked lines of seats.
template <class T>
void linkLast(T*& first, T*& last, T* s, T* T::*prev, T* T::*next) {
  s->*prev = last;
  s->*next = nullptr;
  if (last) last->*next = s;
  else first = s;
  last = s;
}

template <class T>
void unlink(T*& first, T*& last, T* s, T* T::*prev, T* T::*next) {
  if (s->*prev) (s->*prev)->*next = s->*next;
  else first = s->*next;
  if (s->*next) (s->*next)->*prev = s->*prev;
  else last = s->*prev;
  s->*prev = s->*next = nullptr;
}

}  // namespace

size_t placesFor(size_t openFiles, size_t most) {
  size_t reserve = std::max<size_t>(64, openFiles / 8);
  if (openFiles < reserve + 4) return 1;
  return std::max<size_t>(1, std::min(most, (openFiles - reserve) / 2));
}

size_t charge(const Holding& h) {
  size_t n = kPlaceCost + h.readBuffer + h.headerFields * kFieldCost + 2 * h.headerChars + h.body + h.answer + h.events +
             std::min(h.sending, h.unsentBound + kSendQueue / 2);
  if (h.waiting) n += kWaitCost;
  if (h.stream) n += kStreamCost;
  return n;
}

struct Account::Share {
  std::string key;
  std::atomic<size_t> held{0}, leaving{0};
  size_t seats = 0;  // in line or leaving: the places it holds
  Seat *first = nullptr, *last = nullptr;  // in line, by age
  bool ranked = false;
  std::atomic<size_t> rankedAt{0};
  size_t inLine() const {
    size_t h = held.load(), l = leaving.load();
    return h > l ? h - l : 0;
  }
};

// Lane is one loop's lines: its idle connections, the one idle longest
// first, and those on a header, by when a byte last came and by when the
// header began.
struct Account::Lane {
  std::mutex mu;
  Seat *first = nullptr, *last = nullptr;
  Seat *heardFirst = nullptr, *heardLast = nullptr;
  Seat *headFirst = nullptr, *headLast = nullptr;    // shares turned away of late when the header began
  Seat *freshFirst = nullptr, *freshLast = nullptr;  // the others
  size_t fresh = 0;                                  // how many
  void unlinkHead(Seat& s) {
    if (!s.fresh_) return unlink(headFirst, headLast, &s, &Seat::headPrev_, &Seat::headNext_);
    unlink(freshFirst, freshLast, &s, &Seat::headPrev_, &Seat::headNext_);
    fresh--;
  }
};

int64_t Account::now() const {
  return (clock_ ? clock_() : Clock::now()).time_since_epoch().count();
}

Account::Account(size_t total, size_t share, size_t lanes)
    : totalCap_(total), shareCap_(share), hardCap_(total + total / 4),
      recent_(std::make_unique<std::atomic<uint64_t>[]>(kRecentSlots)) {
  std::random_device random;
  for (auto& k : seed_) k = static_cast<uint64_t>(random()) << 32 | random();
  for (size_t i = 0; i < std::max<size_t>(lanes, 1); i++) lanes_.push_back(std::make_unique<Lane>());
}

Account::~Account() = default;

namespace {

// A slot of the turned-away table: the key's fingerprint (never 0) above,
// the moment below (1 + milliseconds, wrapping).
struct Mark {
  size_t at;
  uint32_t print;
};

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// keyedHash is SipHash-2-4 of text under a 128-bit key: without the key,
// which is drawn at each start, nobody can choose shares that fall on one
// another's marks.
uint64_t keyedHash(std::string_view text, const uint64_t key[2]) {
  uint64_t v0 = 0x736f6d6570736575ull ^ key[0], v1 = 0x646f72616e646f6dull ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ull ^ key[0], v3 = 0x7465646279746573ull ^ key[1];
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  auto word = [&](uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  };
  size_t n = text.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    for (int b = 0; b < 8; b++) m |= static_cast<uint64_t>(static_cast<uint8_t>(text[i + b])) << (8 * b);
    word(m);
  }
  uint64_t last = static_cast<uint64_t>(n) << 56;
  for (int b = 0; i + b < n; b++) last |= static_cast<uint64_t>(static_cast<uint8_t>(text[i + b])) << (8 * b);
  word(last);
  v2 ^= 0xff;
  for (int r = 0; r < 4; r++) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

Mark markOf(const std::string& key, size_t slots, const uint64_t seed[2]) {
  uint64_t h = keyedHash(key, seed);
  return {static_cast<size_t>(h >> 40) & (slots - 1), static_cast<uint32_t>(h) | 1u};
}

}  // namespace

void Account::turnedAway(const std::string& key) {
  Mark m = markOf(key, kRecentSlots, seed_);
  uint32_t ms = static_cast<uint32_t>(now() / 1000000) + 1;
  size_t oldest = m.at;
  uint32_t oldestAge = 0;
  for (size_t i = 0; i < kRecentProbe; i++) {
    size_t at = (m.at + i) & (kRecentSlots - 1);
    uint64_t v = recent_[at].load(std::memory_order_relaxed);
    if (static_cast<uint32_t>(v >> 32) == m.print || v == 0) {
      oldest = at;
      break;
    }
    uint32_t age = ms - static_cast<uint32_t>(v);
    if (age > oldestAge) oldestAge = age, oldest = at;
  }
  recent_[oldest].store(static_cast<uint64_t>(m.print) << 32 | ms, std::memory_order_relaxed);
}

bool Account::roomFor(const Seat& s, size_t more) const {
  // A quarter of the total stays free for newcomers and those growing.
  if (total_.load() + more > totalCap_ - totalCap_ / 4) return false;
  return s.share_ && s.share_->held.load() + more <= shareCap_;
}

bool Account::wasTurnedAway(const std::string& key) const {
  Mark m = markOf(key, kRecentSlots, seed_);
  uint32_t ms = static_cast<uint32_t>(now() / 1000000) + 1;
  for (size_t i = 0; i < kRecentProbe; i++) {
    uint64_t v = recent_[(m.at + i) & (kRecentSlots - 1)].load(std::memory_order_relaxed);
    if (static_cast<uint32_t>(v >> 32) == m.print)
      return ms - static_cast<uint32_t>(v) < std::chrono::milliseconds(kTurnedAwayFor).count();
  }
  return false;
}

void Account::bind(Seat& s, std::string key, size_t lane, std::weak_ptr<void> self, bool expected) {
  s.expected_ = expected;
  s.key_ = std::move(key);
  s.lane_ = lane % lanes_.size();
  s.self_ = std::move(self);
}

bool Account::hold(Seat& s, const Holding& h, Victims& out) {
  size_t now = charge(h);
  bool sheltered = s.arriving_.load(std::memory_order_acquire) && h.headerBytes <= kBrowserHeader;
  if (!s.joined_) {
    std::lock_guard lock(mu_);
    if (s.leaving_.load()) return false;
    auto& sh = shares_[s.key_];
    if (!sh) {
      sh = std::make_unique<Share>();
      sh->key = s.key_;
    }
    s.share_ = sh.get();
    s.joined_ = true;
    s.age_ = nextAge_++;
    if (!s.expected_) seated(*sh, true);
    s.expected_ = false;
    linkLast(oldest_, newest_, &s, &Seat::agePrev_, &Seat::ageNext_);
    linkLast(sh->first, sh->last, &s, &Seat::sharePrev_, &Seat::shareNext_);
    s.counted_.store(now);
    sh->held += now;
    total_ += now;
    if (s.arriving_.load()) {
      std::lock_guard laneLock(lanes_[s.lane_]->mu);
      enterHeader(s);
    }
    return makeRoomFor(s, now, now, sheltered, out);
  }
  if (s.leaving_.load(std::memory_order_acquire)) return false;
  size_t was = s.counted_.load(std::memory_order_relaxed);
  if (now == was) return true;
  Share& sh = *s.share_;
  // Only this connection's own thread changes what it holds; one that
  // makes it give way meanwhile takes what it read as leaving, and its
  // leave gives back what it holds then.
  s.counted_.store(now, std::memory_order_relaxed);
  if (now < was) {
    sh.held -= was - now;
    total_ -= was - now;
    maybeRerank(sh);
    return true;
  }
  size_t grow = now - was;
  size_t shareNow = sh.held.fetch_add(grow) + grow;
  size_t totalNow = total_.fetch_add(grow) + grow;
  if (shareNow > shareCap_ + sh.leaving.load() || totalNow > totalCap_ + leaving_.load()) {
    std::lock_guard lock(mu_);
    return makeRoomFor(s, now, grow, sheltered, out);
  }
  if (!sheltered && now > kBrowserHeader * 2 && totalNow > hardCap_) {
    std::lock_guard lock(mu_);
    return makeRoomFor(s, now, grow, sheltered, out);
  }
  maybeRerank(sh);
  return true;
}

// makeRoomFor makes others give way for s, which holds `charge` now,
// `grow` more than before (under the lock); false when s itself gives way.
bool Account::makeRoomFor(Seat& s, size_t charge, size_t grow, bool sheltered, Victims& out) {
  if (s.leaving_.load()) return false;
  Share& sh = *s.share_;
  // Growth past the total by a quarter, leaving ones included: a header
  // within a browser's never gives way for it; one within one browser's
  // makes those newer than it give way for what it grows by, the newest
  // first (one there before a crowd outlasts the crowd's latest), and
  // gives way itself only when they are too few.
  bool past = !sheltered && total_.load() > hardCap_;
  if (past && charge > kBrowserHeader * 2 && (charge > kShareFloor || !newerGiveWay(s, grow, out))) {
    evict(s, nullptr);
    return false;
  }
  bool madeWay = past && charge > kBrowserHeader * 2;
  while (sh.held.load() > shareCap_ + sh.leaving.load()) {
    Seat* v = pickInShare(sh, &s, true);
    if (!v) {
      evict(s, nullptr);
      return false;
    }
    evict(*v, &out);
  }
  bool turned = sheltered && total_.load() > totalCap_ + leaving_.load() && wasTurnedAway(s.key_);
  while (total_.load() > totalCap_ + leaving_.load()) {
    Seat* v = pick(&s, sheltered ? For::newcomer : For::growth, turned);
    if (!v) {
      // A newcomer turned away of late gives way itself: let stay past
      // the total, a crowd coming back would fill the margin that those
      // growing within one browser's need (its request, or an answer and
      // what it queues: a download is progress, and a crowd of headers
      // filling the total does not make it give way).
      if (!turned && (sheltered || (charge <= kShareFloor && total_.load() <= hardCap_))) break;
      if (!turned && !sheltered && charge <= kShareFloor && (madeWay || newerGiveWay(s, grow, out))) break;
      if (turned) turnedAway(s.key_);
      evict(s, nullptr);
      return false;
    }
    evict(*v, &out);
  }
  rerank(sh);
  return true;
}

// newerGiveWay makes strangers newer than s making progress give way, the
// newest first, until what they held covers `grow`; false when too few are
// found among the newest few (under the lock). Those on a header are left
// to the newcomers' order: a new browser's header waiting for its body is
// not taken for a crowd's growth.
bool Account::newerGiveWay(Seat& s, size_t grow, Victims& out) {
  constexpr int kLook = 64;
  size_t freed = 0;
  int looked = 0;
  for (Seat* v = newest_; freed < grow;) {
    if (!v || v == &s || v->age_ < s.age_ || ++looked > kLook) return false;
    Seat* older = v->agePrev_;
    if (!v->onHeader_.load()) {
      freed += v->counted_.load();
      evict(*v, &out);
    }
    v = older;
  }
  return true;
}

// pick names the first stranger in line to give way, other than need,
// out of the idle and header lines already; of shares within their fair
// share, one on a header only for a newcomer, one making progress only for
// the owner's newcomer (under the lock).
Account::Seat* Account::pick(Seat* need, For whom, bool turnedAway) {
  // A stranger closing after its answer.
  for (Seat* s = spentFirst_; s; s = s->spentNext_)
    if (s != need) return s;
  // The one idle longest; then the one on a header silent longest past a
  // browser's time.
  for (;;) {
    Seat *idle = nullptr, *silent = nullptr;
    for (auto& l : lanes_) {
      std::lock_guard lock(l->mu);
      Seat* s = l->first && l->first == need ? need->idleNext_ : l->first;
      if (s && (!idle || s->idleSince_.load() < idle->idleSince_.load())) idle = s;
      s = l->heardFirst && l->heardFirst == need ? need->heardNext_ : l->heardFirst;
      if (s && (!silent || s->heardAt_.load() < silent->heardAt_.load())) silent = s;
    }
    if (silent && now() - silent->heardAt_.load() < std::chrono::nanoseconds(kSilence).count()) silent = nullptr;
    Seat* v = idle ? idle : silent;
    if (!v) break;
    if (claim(*v, idle ? Line::idle : Line::header)) return v;
  }
  // A share past its fair share. While one is, with all of its own gone
  // or not yet in line, nobody within theirs gives way.
  bool over = false;
  if (Seat* v = pickOverShare(need, over)) return v;
  if (whom == For::growth || over) return nullptr;
  // On a header: for a newcomer.
  if (Seat* v = pickHeader(need, whom == For::place, turnedAway)) return v;
  if (whom != For::owner) return nullptr;
  // Making progress, the newest first: one that came before a crowd (a
  // viewer's stream, an upload) outlasts the crowd's latest.
  return newest_ && newest_ == need ? newest_->agePrev_ : newest_;
}

// pickHeader names the stranger on a header first in line to give way,
// the oldest header first, other than need (under the lock).
// keepYoung (for a place in the table): one begun less than a browser's
// time ago from a share not turned away of late when it began keeps its
// place (only the owner's newcomer takes it), while such headers hold no
// more than half the places; past that, a crowd from ever new addresses,
// the oldest first. For the total's bytes it gives way, as a newcomer let
// past the total would crowd out those growing with their progress.
// turnedAway (a newcomer's share turned away of late): no header so young.
Account::Seat* Account::pickHeader(Seat* need, bool keepYoung, bool turnedAway) {
  int64_t young = now() - std::chrono::nanoseconds(kSilence).count();
  for (;;) {
    Seat *head = nullptr, *fresh = nullptr;
    size_t freshOnes = 0;
    for (auto& l : lanes_) {
      std::lock_guard lock(l->mu);
      Seat* s = l->headFirst && l->headFirst == need ? need->headNext_ : l->headFirst;
      if (s && (!head || s->headerAt_.load() < head->headerAt_.load())) head = s;
      s = l->freshFirst && l->freshFirst == need ? need->headNext_ : l->freshFirst;
      if (s && (!fresh || s->headerAt_.load() < fresh->headerAt_.load())) fresh = s;
      freshOnes += l->fresh;
    }
    bool kept = keepYoung && freshOnes <= std::max<size_t>(places_ / 2, 1);
    if (fresh && (!head || fresh->headerAt_.load() < head->headerAt_.load()) &&
        (!kept || fresh->headerAt_.load() <= young))
      head = fresh;
    if (!head) break;
    if (turnedAway && head->headerAt_.load() > young) break;
    if (claim(*head, Line::header)) return head;
  }
  return nullptr;
}

// pickOverShare names a stranger of the share furthest past its fair
// share, in bytes or in places, other than need; null when every share is
// within its own (over false) or none past it has one in line (under the
// lock).
Account::Seat* Account::pickOverShare(Seat* need, bool& over) {
  double n = static_cast<double>(std::max<size_t>(1, shares_.size()));
  double fairBytes = std::max(static_cast<double>(kShareFloor), static_cast<double>(totalCap_) / n);
  double fairPlaces = std::max(static_cast<double>(kSharePlaces), static_cast<double>(std::min(places_, seats_)) / n);
  auto b = byHeld_.begin();
  auto p = byPlaces_.begin();
  for (;;) {
    double bytes = b != byHeld_.end() ? static_cast<double>(b->first) / fairBytes : 0;
    double places = p != byPlaces_.end() ? static_cast<double>(p->first) / fairPlaces : 0;
    if (bytes <= 1 && places <= 1) return nullptr;
    over = true;
    Share* sh = bytes >= places ? (b++)->second : (p++)->second;
    if (Seat* v = pickInShare(*sh, need, true)) return v;
  }
}

// seated counts a seat joining a share or gone from it (one made to give
// way holds its place until it is gone), and ranks the share by its places
// (under the lock).
void Account::seated(Share& sh, bool in) {
  if (sh.seats > kSharePlaces) byPlaces_.erase({sh.seats, &sh});
  if (in) sh.seats++, seats_++;
  else sh.seats--, seats_--;
  if (sh.seats > kSharePlaces) byPlaces_.emplace(sh.seats, &sh);
}

void Account::setPlaces(size_t n) {
  std::lock_guard lock(mu_);
  places_ = std::max<size_t>(n, 1);
}

// pickInShare names the first of a share's strangers in line to give way,
// other than need, in the same order as pick, out of the idle and header
// lines already; with progressed false (a newcomer at the address's cap),
// none that has made progress, nor one busy within a browser's time (idle
// for less, or on a header begun less long ago): a keep-alive client
// asking again and again keeps its place (under the lock). A share holds
// at most as many connections as an address may open.
Account::Seat* Account::pickInShare(Share& sh, Seat* need, bool progressed) {
  int64_t young = now() - std::chrono::nanoseconds(kSilence).count();
  for (;;) {
    Seat *spent = nullptr, *idle = nullptr, *silent = nullptr, *head = nullptr, *oldest = nullptr;
    for (Seat* s = sh.first; s; s = s->shareNext_) {
      if (s == need) continue;
      if (s->spent_ && !spent) spent = s;
      if (s->idle_.load()) {
        if (!progressed && s->idleSince_.load() > young) continue;
        if (!idle || s->idleSince_.load() < idle->idleSince_.load()) idle = s;
      } else if (s->onHeader_.load()) {
        if (!silent || s->heardAt_.load() < silent->heardAt_.load()) silent = s;
        if (!progressed && s->headerAt_.load() > young) continue;
        if (!head || s->headerAt_.load() < head->headerAt_.load()) head = s;
      } else if (!oldest) {
        oldest = s;
      }
    }
    if (spent) return spent;
    if (silent && silent->heardAt_.load() > young) silent = nullptr;
    Seat* v = idle ? idle : silent ? silent : head;
    if (!v) return progressed ? oldest : nullptr;
    if (claim(*v, idle ? Line::idle : Line::header)) return v;
  }
}

// claim takes s out of its lane's lines if it is still in the one it was
// chosen from, marking it as giving way under the lane's lock: one that
// woke or finished its header meanwhile is left be (under the lock).
bool Account::claim(Seat& s, Line from) {
  Lane& l = *lanes_[s.lane_];
  {
    std::lock_guard lock(l.mu);
    bool still = from == Line::idle ? s.idle_.load() : s.onHeader_.load();
    if (!still) return false;
    s.leaving_.store(true, std::memory_order_release);
  }
  s.chosenOnHeader_ = from == Line::header;
  unlinkLane(s);
  return true;
}

void Account::enterHeader(Seat& s) {
  Lane& l = *lanes_[s.lane_];
  int64_t t = now();
  s.headerAt_.store(t);
  s.heardAt_.store(t);
  linkLast(l.heardFirst, l.heardLast, &s, &Seat::heardPrev_, &Seat::heardNext_);
  s.fresh_ = !wasTurnedAway(s.key_);
  if (s.fresh_) linkLast(l.freshFirst, l.freshLast, &s, &Seat::headPrev_, &Seat::headNext_), l.fresh++;
  else linkLast(l.headFirst, l.headLast, &s, &Seat::headPrev_, &Seat::headNext_);
  s.onHeader_.store(true);
}

void Account::heard(Seat& s) {
  if (!s.onHeader_.load(std::memory_order_relaxed)) return;
  Lane& l = *lanes_[s.lane_];
  std::lock_guard lock(l.mu);
  if (!s.onHeader_.load()) return;
  s.heardAt_.store(now());
  unlink(l.heardFirst, l.heardLast, &s, &Seat::heardPrev_, &Seat::heardNext_);
  linkLast(l.heardFirst, l.heardLast, &s, &Seat::heardPrev_, &Seat::heardNext_);
}

void Account::arrived(Seat& s) {
  s.arriving_.store(false, std::memory_order_release);
  if (!s.onHeader_.load()) return;
  Lane& l = *lanes_[s.lane_];
  std::lock_guard lock(l.mu);
  if (!s.onHeader_.load()) return;
  unlink(l.heardFirst, l.heardLast, &s, &Seat::heardPrev_, &Seat::heardNext_);
  l.unlinkHead(s);
  s.onHeader_.store(false);
}

// evict takes s out of the line; what it holds stays counted as leaving
// until it leaves. A victim's handle goes to out (none for the one that
// gives way itself).
void Account::evict(Seat& s, Victims* out) {
  Share& sh = *s.share_;
  if (s.chosenOnHeader_) turnedAway(s.key_);
  s.leaving_.store(true, std::memory_order_release);
  size_t held = s.counted_.load();
  s.leavingCounted_ = held;
  sh.leaving += held;
  leaving_ += held;
  unlink(oldest_, newest_, &s, &Seat::agePrev_, &Seat::ageNext_);
  unlink(sh.first, sh.last, &s, &Seat::sharePrev_, &Seat::shareNext_);
  if (s.spent_) unlink(spentFirst_, spentLast_, &s, &Seat::spentPrev_, &Seat::spentNext_);
  s.spent_ = false;
  unlinkLane(s);
  linkLast(leavingFirst_, leavingLast_, &s, &Seat::leavingPrev_, &Seat::leavingNext_);
  s.inLeaving_ = true;
  leavingSeats_++;
  if (out) {
    if (auto v = s.self_.lock()) out->push_back(std::move(v));
  }
  rerank(sh);
}

void Account::unlinkLane(Seat& s) {
  Lane& l = *lanes_[s.lane_];
  std::lock_guard lock(l.mu);
  if (s.idle_.load()) {
    unlink(l.first, l.last, &s, &Seat::idlePrev_, &Seat::idleNext_);
    s.idle_.store(false);
  }
  if (s.onHeader_.load()) {
    unlink(l.heardFirst, l.heardLast, &s, &Seat::heardPrev_, &Seat::heardNext_);
    l.unlinkHead(s);
    s.onHeader_.store(false);
  }
}

bool Account::rest(Seat& s) {
  if (!s.joined_) return true;
  Lane& l = *lanes_[s.lane_];
  std::lock_guard lock(l.mu);
  if (s.leaving_.load(std::memory_order_acquire)) return false;
  if (s.idle_.load(std::memory_order_relaxed)) return true;
  s.idleSince_.store(now(), std::memory_order_relaxed);
  linkLast(l.first, l.last, &s, &Seat::idlePrev_, &Seat::idleNext_);
  s.idle_.store(true, std::memory_order_relaxed);
  return true;
}

bool Account::begin(Seat& s) {
  if (!s.joined_) return true;
  Lane& l = *lanes_[s.lane_];
  std::lock_guard lock(l.mu);
  if (s.idle_.load(std::memory_order_relaxed)) {
    unlink(l.first, l.last, &s, &Seat::idlePrev_, &Seat::idleNext_);
    s.idle_.store(false, std::memory_order_relaxed);
  }
  if (s.leaving_.load(std::memory_order_acquire)) return false;
  if (!s.onHeader_.load()) {
    s.arriving_.store(true, std::memory_order_release);
    enterHeader(s);
  }
  return true;
}

void Account::lag(Seat& s) {
  s.arriving_.store(false, std::memory_order_release);
  if (!s.joined_ || s.onHeader_.load()) return;
  Lane& l = *lanes_[s.lane_];
  std::lock_guard lock(l.mu);
  if (s.leaving_.load(std::memory_order_acquire) || s.onHeader_.load() || s.idle_.load()) return;
  enterHeader(s);
}

void Account::spend(Seat& s) {
  if (!s.joined_) return;
  std::lock_guard lock(mu_);
  if (s.leaving_.load() || s.spent_ || !s.joined_) return;
  unlinkLane(s);
  s.spent_ = true;
  linkLast(spentFirst_, spentLast_, &s, &Seat::spentPrev_, &Seat::spentNext_);
}

void Account::leave(Seat& s) {
  std::lock_guard lock(mu_);
  if (!s.joined_) {
    s.leaving_.store(true);  // it never joins now
    if (s.expected_) {
      s.expected_ = false;
      auto it = shares_.find(s.key_);
      if (it != shares_.end()) unseat(*it->second);
    }
    return;
  }
  Share& sh = *s.share_;
  if (!s.leaving_.load()) {
    unlink(oldest_, newest_, &s, &Seat::agePrev_, &Seat::ageNext_);
    unlink(sh.first, sh.last, &s, &Seat::sharePrev_, &Seat::shareNext_);
    if (s.spent_) unlink(spentFirst_, spentLast_, &s, &Seat::spentPrev_, &Seat::spentNext_);
    s.spent_ = false;
    unlinkLane(s);
    s.leaving_.store(true);
  } else {
    if (s.inLeaving_) {
      unlink(leavingFirst_, leavingLast_, &s, &Seat::leavingPrev_, &Seat::leavingNext_);
      s.inLeaving_ = false;
      leavingSeats_--;
    } else if (s.hurried_.load()) {
      hurriedBytes_ -= s.leavingCounted_;
    }
    sh.leaving -= s.leavingCounted_;
    leaving_ -= s.leavingCounted_;
  }
  size_t held = s.counted_.exchange(0);
  sh.held -= held;
  total_ -= held;
  s.joined_ = false;
  s.share_ = nullptr;
  unseat(sh);
}

void Account::rejoin(Seat& s) {
  std::lock_guard lock(mu_);
  if (s.joined_) return;
  s.hurried_.store(false, std::memory_order_release);
  s.expected_ = false;
  s.spent_ = false;
  s.chosenOnHeader_ = false;
  s.arriving_.store(false, std::memory_order_release);
  s.leaving_.store(false, std::memory_order_release);
}

void Account::expect(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& sh = shares_[key];
  if (!sh) {
    sh = std::make_unique<Share>();
    sh->key = key;
  }
  seated(*sh, true);
}

void Account::unexpect(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = shares_.find(key);
  if (it != shares_.end()) unseat(*it->second);
}

// unseat counts a place of the share gone, and lets go of a share that
// holds none (under the lock).
void Account::unseat(Share& sh) {
  seated(sh, false);
  if (sh.seats == 0) {
    if (sh.ranked) byHeld_.erase({sh.rankedAt.load(), &sh});
    shares_.erase(sh.key);
  } else {
    rerank(sh);
  }
}

std::shared_ptr<void> Account::makeRoom(bool forOwner, const std::string& key) {
  std::lock_guard lock(mu_);
  bool turned = !forOwner && !key.empty() && wasTurnedAway(key);
  Victims out;
  while (out.empty()) {
    Seat* v = pick(nullptr, forOwner ? For::owner : For::place, turned);
    if (!v) return nullptr;
    evict(*v, &out);
  }
  return std::move(out.front());
}

std::shared_ptr<void> Account::makeRoomInShare(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = shares_.find(key);
  if (it == shares_.end()) return nullptr;
  Victims out;
  while (out.empty()) {
    Seat* v = pickInShare(*it->second, nullptr, false);
    if (!v) return nullptr;
    evict(*v, &out);
  }
  return std::move(out.front());
}

Account::Victims Account::hurry(size_t mostBytes, size_t mostSeats) {
  std::lock_guard lock(mu_);
  Victims out;
  while (leavingFirst_ && overLeaving(mostBytes, mostSeats)) {
    Seat& s = *leavingFirst_;
    unlink(leavingFirst_, leavingLast_, &s, &Seat::leavingPrev_, &Seat::leavingNext_);
    s.inLeaving_ = false;
    leavingSeats_--;
    hurriedBytes_ += s.leavingCounted_;
    s.hurried_.store(true, std::memory_order_release);
    if (auto v = s.self_.lock()) out.push_back(std::move(v));
  }
  return out;
}

// rerank puts a share where what it holds in line ranks it (under the lock).
void Account::rerank(Share& sh) {
  size_t now = sh.inLine();
  if (sh.ranked) {
    if (sh.rankedAt.load() == now) return;
    byHeld_.erase({sh.rankedAt.load(), &sh});
  }
  // Out of the ranks only well below the floor, so that a share holding
  // about the floor does not come and go with every request.
  sh.ranked = now > kShareFloor || (sh.ranked && now > kShareFloor / 2);
  if (sh.ranked) byHeld_.emplace(now, &sh);
  sh.rankedAt.store(sh.ranked ? now : 0);
}

// maybeRerank reranks a share whose holding moved far from its rank.
void Account::maybeRerank(Share& sh) {
  size_t now = sh.inLine(), at = sh.rankedAt.load(std::memory_order_relaxed);
  bool move = at == 0 ? now > kShareFloor
                      : now < kShareFloor / 2 || (now > at ? now - at : at - now) > std::max(kRankStep, at / 8);
  if (!move) return;
  std::lock_guard lock(mu_);
  if (sh.seats > 0) rerank(sh);
}

}  // namespace httpd
