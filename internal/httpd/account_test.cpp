// The strangers' account without sockets: who gives way when strangers
// fill what they may hold, and what comes back when a connection ends.
#include "httpd/account.h"
#include "httpd/refusals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace httpd {
namespace {

using namespace std::chrono_literals;

constexpr size_t kTotal = 32u << 20, kShare = 2u << 20;

// What connections hold at the moments that matter here.
Holding silentHeader() { return {.readBuffer = 2048, .headerBytes = 120}; }
Holding headerOf(size_t bytes) {
  size_t buffer = 2048;
  while (buffer < bytes) buffer *= 2;
  return {.readBuffer = buffer, .headerBytes = bytes};
}
Holding parsedHeader(size_t bytes, size_t fields) {
  return {.readBuffer = 2048, .headerFields = fields, .headerChars = bytes};
}
Holding answered() { return {}; }

// Crowd is an account and the connections in it; a connection made to give
// way leaves at once, as its closing would make it.
struct Crowd {
  explicit Crowd(size_t lanes = 2, size_t total = kTotal, size_t share = kShare) : account(total, share, lanes) {}
  ~Crowd() {
    for (auto& s : seats) account.leave(*s);
  }

  // join seats a new connection from key, holding h; its index, or -1 when
  // it had to give way itself.
  int join(const std::string& key, const Holding& h) {
    int i = static_cast<int>(seats.size());
    seats.push_back(std::make_unique<Account::Seat>());
    handles.push_back(std::make_shared<int>(i));
    account.bind(*seats.back(), key, static_cast<size_t>(i), handles.back());
    return hold(i, h) ? i : -1;
  }
  bool hold(int i, const Holding& h) {
    Account::Victims out;
    bool ok = account.hold(seat(i), h, out);
    for (auto& v : out) {
      int gone = *std::static_pointer_cast<int>(v);
      gaveWay.push_back(gone);
      if (!slow) account.leave(seat(gone));
    }
    if (!ok) account.leave(seat(i));
    return ok;
  }
  // grow: a stranger whose header was read, then holding h.
  int grow(const std::string& key, const Holding& h) {
    int i = join(key, headerOf(200));
    account.arrived(seat(i));
    return hold(i, h) ? i : -1;
  }
  // idleOne: a stranger that asked once, had its answer and waits.
  int idleOne(const std::string& key) {
    int i = join(key, headerOf(200));
    if (i < 0) return i;
    account.arrived(seat(i));
    hold(i, parsedHeader(200, 4));
    hold(i, answered());
    account.rest(seat(i));
    return i;
  }
  Account::Seat& seat(int i) { return *seats[static_cast<size_t>(i)]; }
  bool gone(int i) { return std::find(gaveWay.begin(), gaveWay.end(), i) != gaveWay.end(); }

  Account account;
  std::vector<std::unique_ptr<Account::Seat>> seats;
  std::vector<std::shared_ptr<int>> handles;
  std::vector<int> gaveWay;
  bool slow = false;  // those made to give way stay (as leaving) until they are let go
};

std::string addr(int i) { return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256); }

// Strangers fill the total; then a newcomer's connection arrives and grows
// through its header, a browser's, as the owner's (its session not yet
// read) or a new browser's sign-in. It never gives way, and those that do
// are idle or older than it.
TEST(Account, ANewcomerGetsInWhenStrangersFillTheTotal) {
  struct Case {
    std::string name;
    std::function<void(Crowd&)> fill;
    std::vector<Holding> newcomer;  // what it holds, step by step
    bool signIn;                    // it then waits for its password check
  } cases[] = {
      {"the owner's 2.6 KB header, among idle strangers",
       [](Crowd& c) {
         for (int i = 0; i < 11000; i++) c.idleOne(addr(i % 64));
       },
       {headerOf(1448), headerOf(2600)}, false},
      {"the owner's 2.6 KB header, among silent strangers",
       [](Crowd& c) {
         for (int i = 0; i < 64 * 256; i++) c.join(addr(i / 256), silentHeader());
       },
       {headerOf(2600)}, false},
      {"the owner's 2.6 KB header, among 16,384 addresses' silent strangers",
       [](Crowd& c) {
         for (int i = 0; i < 16384; i++) c.join(addr(i), silentHeader());
       },
       {headerOf(1448), headerOf(2600)}, false},
      {"the owner's 2.6 KB header, among 16,384 addresses' idle strangers",
       [](Crowd& c) {
         for (int i = 0; i < 16384; i++) c.idleOne(addr(i));
       },
       {headerOf(2600)}, false},
      {"a new browser's sign-in, among 44 addresses' idle strangers",
       [](Crowd& c) {
         for (int i = 0; i < 44 * 250; i++) c.idleOne(addr(i % 44));
       },
       {headerOf(1500)}, true},
      {"a new browser's sign-in, among 16,384 addresses' silent strangers",
       [](Crowd& c) {
         for (int i = 0; i < 16384; i++) c.join(addr(i), silentHeader());
       },
       {headerOf(1500)}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Crowd c;
    k.fill(c);
    ASSERT_GT(c.account.total() + kPlaceCost + 4096, kTotal) << "the strangers did not fill the total";
    size_t before = c.gaveWay.size();
    int newest = static_cast<int>(c.seats.size()) - 1;
    int n = c.join("192.168.1.50", k.newcomer.front());
    ASSERT_GE(n, 0) << "the newcomer's connection gave way as it joined";
    for (const auto& h : k.newcomer) ASSERT_TRUE(c.hold(n, h)) << "the newcomer gave way to its own header";
    if (k.signIn) {
      c.account.arrived(c.seat(n));
      ASSERT_TRUE(c.hold(n, parsedHeader(1500, 14))) << "the sign-in gave way once its header was read";
      Holding waiting = parsedHeader(1500, 14);
      waiting.body = 90;
      waiting.waiting = true;
      ASSERT_TRUE(c.hold(n, waiting)) << "the sign-in gave way while waiting for its check";
      // The strangers come back, each taking the place of another.
      for (int i = 0; i < 200; i++) c.join(addr(100000 + i), silentHeader());
      EXPECT_FALSE(c.gone(n)) << "the waiting sign-in gave way to strangers arriving after it";
    }
    EXPECT_FALSE(c.seat(n).gaveWay());
    EXPECT_LE(c.account.total() - c.account.leaving(), kTotal + kBrowserHeader * 2);
    for (size_t i = before; i < c.gaveWay.size(); i++) {
      int v = c.gaveWay[i];
      ASSERT_NE(v, n);
      EXPECT_TRUE(v <= newest || k.signIn) << "a stranger newer than the newcomer gave way: " << v;
    }
  }
}

// The order: one closing after its answer, the idle ones (idle longest
// first), one on a header silent past a browser's time, one on a header
// that is still talking; one making progress (no share past its fair
// share) gives way only to the owner's newcomer, the newest first, so that
// one making progress before a crowd came stays.
TEST(Account, WhoGivesWayFirst) {
  Crowd c(2, kTotal, kShare);
  auto t0 = std::chrono::steady_clock::now(), t = t0;
  c.account.useClock([&] { return t; });
  int busy = c.join("10.0.0.1", parsedHeader(0, 0));  // mid-request (its header read)
  c.account.arrived(c.seat(busy));
  int idle = c.idleOne("10.0.0.2");
  t += std::chrono::milliseconds(1);
  int idleLater = c.idleOne("10.0.0.3");
  int closing = c.idleOne("10.0.0.4");
  c.account.begin(c.seat(closing));
  c.account.arrived(c.seat(closing));
  c.account.spend(c.seat(closing));
  int talking = c.join("10.0.0.5", silentHeader());
  int silent = c.join("10.0.0.6", silentHeader());
  int newest = -1;
  for (int i = 0; i < 5; i++) {
    newest = c.join("10.0.1." + std::to_string(i), answered());
    c.account.arrived(c.seat(newest));
  }
  t = t0 + std::chrono::milliseconds(1500);
  c.account.heard(c.seat(talking));
  t += std::chrono::milliseconds(100);
  // The table is full: each newcomer makes the first in line give way.
  std::vector<int> order;
  for (int i = 0; i < 6; i++) {
    auto v = c.account.makeRoom(i == 5);
    ASSERT_TRUE(v) << "nobody gave way";
    order.push_back(*std::static_pointer_cast<int>(v));
    c.account.leave(c.seat(order.back()));
    if (i == 4) {
      EXPECT_FALSE(c.account.makeRoom()) << "progress gave way to a stranger's newcomer";
    }
  }
  EXPECT_EQ(order, (std::vector<int>{closing, idle, idleLater, silent, talking, newest}));
  EXPECT_FALSE(c.seat(busy).gaveWay()) << "the oldest making progress gave way before the newest";
}

// Connections that have made progress never give way to a crowd on its
// first header that leaves and comes back, whether the crowd fills the
// total or the table's places (a newcomer in the kernel's queue makes the
// first in line give way), from few addresses or many, silent past a
// browser's time or not; and one made to give way stays counted until it
// is gone.
TEST(Account, ProgressRanksAboveACrowdComingBack) {
  struct Case {
    std::string name;
    int addresses, perAddress;
    bool byPlaces;           // the table's places fill, not the total
    std::chrono::milliseconds between;  // the clock's step between newcomers
  } cases[] = {
      {"44 x 250 filling the total", 44, 250, false, std::chrono::milliseconds(0)},
      {"44 x 250 filling the places, silent past a second", 44, 250, true, std::chrono::milliseconds(1)},
      {"16,384 x 1 filling the total, silent past a second", 16384, 1, false, std::chrono::milliseconds(1)},
      {"16,384 x 1 filling the places", 16384, 1, true, std::chrono::milliseconds(0)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int crowd = k.addresses * k.perAddress;
    // The total fits the crowd's silent headers and the three below.
    Crowd c(4, static_cast<size_t>(crowd) * charge(silentHeader()) + 64 * 1024, 2u << 20);
    auto t = std::chrono::steady_clock::now();
    c.account.useClock([&] { return t; });
    // A new browser's sign-in waiting for its check, a deferred answer
    // being waited for, a viewer's event stream being read.
    Holding signIn = parsedHeader(1500, 14);
    signIn.body = 90;
    signIn.waiting = true;
    Holding deferred = parsedHeader(300, 6);
    deferred.waiting = true;
    int progressed[] = {c.grow("192.168.1.50", signIn), c.grow("192.168.1.51", deferred),
                        c.grow("192.168.1.52", {.events = 600, .sending = kSendQueue, .stream = true})};
    for (int p : progressed) ASSERT_GE(p, 0);
    auto newcomer = [&](int i) {
      t += k.between;
      if (k.byPlaces) {
        auto v = c.account.makeRoom();
        ASSERT_TRUE(v) << "nobody gave way for a newcomer";
        int gone = *std::static_pointer_cast<int>(v);
        // Counted until it is gone.
        size_t before = c.account.total();
        EXPECT_GE(c.account.leaving(), c.seat(gone).counted());
        EXPECT_TRUE(c.seat(gone).gaveWay());
        c.gaveWay.push_back(gone);
        c.account.leave(c.seat(gone));
        EXPECT_EQ(before - c.account.total(), charge(silentHeader()));
      }
      c.join(addr(i % k.addresses * 256 + 7), silentHeader());
    };
    // A crowd coming back: its shares were turned away before.
    for (int i = 0; i < k.addresses; i++) c.account.turnedAway(addr(i * 256 + 7));
    for (int i = 0; i < crowd; i++) c.join(addr(i % k.addresses * 256 + 7), silentHeader());
    for (int i = 0; i < 2 * crowd; i++) newcomer(i);
    ASSERT_GE(c.gaveWay.size(), static_cast<size_t>(crowd)) << "the crowd did not come back";
    for (int p : progressed) EXPECT_FALSE(c.seat(p).gaveWay()) << "connection " << p << " gave way";
  }
}

// A crowd that looks like progress fills the total and comes back: POST
// headers whose body never begins, a whole GET and a pipelined header left
// silent (many shares, each within its fair share), or bodies at just the
// minimum rate (from many shares each within its fair share, or from a few
// shares past theirs). Against it, an older viewer's event stream, a new
// browser's sign-in whose header has arrived (its body 300 ms later, then
// its password check), and a newcomer whose first segment shows the
// owner's session. The stream and the sign-in never give way, the owner's
// newcomer leaves the account, and a share past its fair share gives way
// before a newcomer from another.
TEST(Account, ProgressIsWhatHasArrived) {
  Holding minRate = parsedHeader(400, 6);
  minRate.readBuffer = 2048;
  minRate.body = 1024;
  auto atRate = [&](Crowd& c, const std::string& key) {
    int i = c.join(key, headerOf(400));
    if (i < 0) return i;
    c.account.arrived(c.seat(i));
    return c.hold(i, minRate) ? i : -1;
  };
  struct Case {
    std::string name;
    int addresses, perAddress;
    std::function<int(Crowd&, const std::string&)> member;
    bool comesBack;   // made to give way, it connects again
    bool pastShare;   // its shares hold more than their fair share
  } cases[] = {
      {"POST headers whose body never begins, 16,384 x 1", 16384, 1,
       [](Crowd& c, const std::string& key) {
         int i = c.join(key, headerOf(600));
         if (i >= 0 && c.hold(i, parsedHeader(600, 8))) c.account.lag(c.seat(i));
         return i;
       },
       true, false},
      {"a whole GET and a pipelined header left silent, 16,384 x 1", 16384, 1,
       [](Crowd& c, const std::string& key) {
         int i = c.join(key, headerOf(200));
         if (i < 0) return i;
         c.account.arrived(c.seat(i));
         c.hold(i, parsedHeader(200, 4));
         c.hold(i, {.answer = 600, .sending = 600});
         c.account.begin(c.seat(i));
         c.hold(i, headerOf(120));
         return i;
       },
       true, false},
      {"bodies at just the minimum rate, 16,384 x 1", 16384, 1,
       atRate,
       false, false},
      {"bodies at just the minimum rate, 44 x 250", 44, 250,
       atRate,
       true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int crowd = k.addresses * k.perAddress;
    auto key = [&](int i) { return addr(i % k.addresses * 256 + 7); };
    Crowd probe(1, size_t{1} << 40, size_t{1} << 40);
    k.member(probe, "10.0.0.1");
    size_t each = probe.account.total();
    Crowd c(4, static_cast<size_t>(crowd) * each, kShare);
    auto t = std::chrono::steady_clock::now();
    c.account.useClock([&] { return t; });
    int stream = c.grow("192.168.1.52", {.events = 600, .sending = kSendQueue, .stream = true});
    ASSERT_GE(stream, 0);
    for (int i = 0; i < crowd; i++) k.member(c, key(i));
    ASSERT_TRUE(c.account.full()) << "the crowd did not fill the total";
    t += std::chrono::seconds(2);
    size_t before = c.gaveWay.size();
    // The sign-in's header arrives; its body has not begun.
    int signIn = c.join("192.168.1.50", headerOf(1500));
    ASSERT_GE(signIn, 0) << "the sign-in gave way as it joined";
    ASSERT_TRUE(c.hold(signIn, parsedHeader(1500, 14)));
    c.account.lag(c.seat(signIn));
    // The owner's newcomer: its first segment shows the session before
    // it holds anything, and it leaves the account there and then.
    size_t total = c.account.total();
    Account::Seat owner;
    c.account.bind(owner, "192.168.1.60", 0, {});
    c.account.leave(owner);
    Account::Victims none;
    EXPECT_FALSE(c.account.hold(owner, headerOf(2600), none)) << "the owner's newcomer joined the account";
    EXPECT_EQ(c.account.total(), total);
    EXPECT_TRUE(none.empty()) << "someone gave way to the owner's newcomer";
    auto comeBack = [&](int n, std::chrono::milliseconds over) {
      for (int i = 0; i < n; i++) {
        t += over / n;
        if (k.comesBack) k.member(c, key(static_cast<int>(c.seats.size())));
      }
    };
    comeBack(crowd / 2, std::chrono::milliseconds(300));
    ASSERT_FALSE(c.gone(signIn)) << "the sign-in gave way while its body had not begun";
    Holding waiting = parsedHeader(1500, 14);
    waiting.body = 90;
    waiting.waiting = true;
    c.account.arrived(c.seat(signIn));
    ASSERT_TRUE(c.hold(signIn, waiting)) << "the sign-in gave way as its body came";
    comeBack(crowd, std::chrono::seconds(3));
    EXPECT_FALSE(c.seat(signIn).gaveWay()) << "the sign-in gave way";
    EXPECT_FALSE(c.seat(stream).gaveWay()) << "the viewer's stream gave way";
    size_t cap = static_cast<size_t>(crowd) * each;
    EXPECT_LE(c.account.total() - c.account.leaving(), cap + cap / 4);
    if (k.pastShare) {
      // Every one that gave way was of a share past its fair share, none
      // of the newcomer's.
      ASSERT_GT(c.gaveWay.size(), before) << "no share past its fair share gave way";
    }
  }
}

// A crowd on its headers (POST headers whose body never begins) fills the
// total, and those turned away come back at once, again and again, faster
// than a browser's header takes: they wait for those whose header began
// before a browser's time and never churn out a new browser's sign-in
// whose body comes 300 ms after its header. One made to give way on its
// header is remembered as turned away; one that had its answer, or that
// grew and gave way itself, is not; a share never seen before still finds
// a place at once.
TEST(Account, ACrowdTurnedAwayDoesNotChurnAYoungHeader) {
  constexpr int kCrowd = 2000;
  auto member = [](Crowd& c, const std::string& key) {
    int i = c.join(key, headerOf(600));
    if (i >= 0 && c.hold(i, parsedHeader(600, 8))) c.account.lag(c.seat(i));
    return i;
  };
  Crowd probe(1, size_t{1} << 40, size_t{1} << 40);
  member(probe, "10.0.0.1");
  Crowd c(4, kCrowd * probe.account.total(), kShare);
  auto t = std::chrono::steady_clock::now();
  c.account.useClock([&] { return t; });
  // The crowd comes back: it was refused at the door before, those in the
  // table and the rest.
  for (int i = 0; i < 3 * kCrowd; i++) c.account.turnedAway(addr(i));
  for (int i = 0; i < kCrowd; i++) ASSERT_GE(member(c, addr(i)), 0);
  ASSERT_TRUE(c.account.full());
  t += std::chrono::milliseconds(100);
  auto leaves = [&](const std::shared_ptr<void>& v) {
    int gone = *std::static_pointer_cast<int>(v);
    c.gaveWay.push_back(gone);
    c.account.leave(c.seat(gone));
    return gone;
  };
  // A new browser's sign-in takes the oldest header's place.
  auto v = c.account.makeRoom(false, "192.168.1.50");
  ASSERT_TRUE(v) << "nobody gave way to a share never seen before";
  int first = leaves(v);
  int signIn = member(c, "192.168.1.50");
  ASSERT_GE(signIn, 0);
  // Those turned away come back, three times over within its 300 ms.
  int back = 0;
  for (int j = 0; j < 6 * kCrowd; j++) {
    t += std::chrono::microseconds(300000 / (6 * kCrowd));
    int from = j % 2 ? kCrowd + j % (2 * kCrowd) : first;
    if (auto w = c.account.makeRoom(false, addr(from))) {
      leaves(w);
      back++;
    }
  }
  EXPECT_EQ(back, 0) << "a share turned away made a header of a browser's time give way";
  // Let in while the table has places, one turned away finds nobody and
  // gives way itself rather than stay past the total.
  size_t before = c.account.total();
  EXPECT_LT(member(c, addr(kCrowd + 1)), 0) << "a newcomer turned away of late stayed past the total";
  EXPECT_EQ(c.account.total(), before);
  c.account.arrived(c.seat(signIn));
  EXPECT_FALSE(c.seat(signIn).gaveWay()) << "the sign-in gave way while its body had not begun";
  // One that had its answer and was made to give way while idle is no
  // crowd: its browser's next connection takes a header's place.
  int idle = c.idleOne("192.168.1.70");
  ASSERT_GE(idle, 0);
  ASSERT_EQ(leaves(c.account.makeRoom(false, "192.168.1.71")), idle);
  v = c.account.makeRoom(false, "192.168.1.70");
  ASSERT_TRUE(v) << "the idle browser's next connection was taken for one turned away";
  EXPECT_NE(leaves(v), signIn);
  // Nor is a download that grew past one browser's with the total full
  // and nobody to take from, and gave way itself.
  int download = c.grow("192.168.1.80", {.answer = 64 * 1024, .sending = kSendQueue});
  ASSERT_LT(download, 0) << "a download grew past the total with nobody giving way";
  v = c.account.makeRoom(false, "192.168.1.80");
  ASSERT_TRUE(v) << "the download's next connection was taken for one turned away";
  EXPECT_NE(leaves(v), signIn);
  // Past a browser's time the crowd's silent headers give way to them.
  t += std::chrono::seconds(1);
  v = c.account.makeRoom(false, addr(kCrowd));
  ASSERT_TRUE(v) << "a silent header did not give way to one turned away";
  EXPECT_NE(leaves(v), signIn);
  EXPECT_FALSE(c.seat(signIn).gaveWay());
}

// A full table: a browser's header begun less than a second ago, from a
// share not turned away, keeps its place against a stranger's newcomer,
// whether that newcomer's header is whole or still coming (a door of
// part-headers and a crowd of event streams coming back cannot take a
// header split over two segments); a crowd's young header (its share
// turned away before) gives way first, the owner's newcomer takes the
// browser's, and past a second it is a header like any other; such
// headers keep no more than half the places. For the total's bytes a
// newcomer still takes a young header: let past the total instead,
// newcomers would crowd out what grows with its progress; and what grows
// within one browser's (a download) stays past the total.
TEST(Account, AYoungHeaderKeepsItsPlaceInTheTable) {
  for (bool owner : {false, true}) {
    SCOPED_TRACE(owner ? "then the owner's newcomer" : "then a second passes");
    Crowd c(2, size_t{1} << 40, size_t{1} << 40);
    auto t = std::chrono::steady_clock::now();
    c.account.useClock([&] { return t; });
    c.account.turnedAway("10.9.0.1");
    int crowd = c.join("10.9.0.1", silentHeader());
    t += std::chrono::milliseconds(10);
    int browser = c.join("192.168.1.50", headerOf(1448));
    t += std::chrono::milliseconds(10);
    auto v = c.account.makeRoom(false, "192.168.1.60");
    ASSERT_TRUE(v) << "the crowd's young header did not give way";
    EXPECT_EQ(*std::static_pointer_cast<int>(v), crowd);
    c.account.leave(c.seat(crowd));
    EXPECT_FALSE(c.account.makeRoom(false, "192.168.1.61")) << "the browser's young header gave way to a stranger";
    if (owner) {
      v = c.account.makeRoom(true);
    } else {
      t += std::chrono::milliseconds(1000);
      v = c.account.makeRoom(false, "192.168.1.61");
    }
    ASSERT_TRUE(v) << "the browser's header did not give way";
    EXPECT_EQ(*std::static_pointer_cast<int>(v), browser);
  }
  // Ever new addresses' young headers keep no more than half the places:
  // past that the oldest of them gives way, the browser's (the newest)
  // last.
  {
    Crowd c(2, size_t{1} << 40, size_t{1} << 40);
    c.account.setPlaces(8);
    auto t = std::chrono::steady_clock::now();
    c.account.useClock([&] { return t; });
    std::vector<int> crowd;
    for (int i = 0; i < 7; i++, t += std::chrono::milliseconds(1)) crowd.push_back(c.join(addr(i), silentHeader()));
    int browser = c.join("192.168.1.50", headerOf(1448));
    for (int i = 0; i < 4; i++) {
      auto v = c.account.makeRoom(false, addr(100 + i));
      ASSERT_TRUE(v) << "ever new addresses kept more than half the places";
      EXPECT_EQ(*std::static_pointer_cast<int>(v), crowd[static_cast<size_t>(i)]);
      c.account.leave(c.seat(*std::static_pointer_cast<int>(v)));
    }
    EXPECT_FALSE(c.account.makeRoom(false, addr(200))) << "a young header gave way with half the places kept";
    EXPECT_FALSE(c.seat(browser).gaveWay());
  }
  // The total full of young headers and a viewer's stream: a newcomer
  // joining takes a young header, and the stream grows.
  Holding stream{.events = 600, .sending = kSendQueue, .stream = true};
  Crowd c(2, 40 * charge(silentHeader()) + charge(stream) + 4096, kShare);
  int viewer = c.grow("192.168.1.70", stream);
  ASSERT_GE(viewer, 0);
  for (int i = 0; i < 40; i++) ASSERT_GE(c.join(addr(i), silentHeader()), 0);
  for (int i = 40; i < 80; i++) ASSERT_GE(c.join(addr(i), silentHeader()), 0) << "a newcomer gave way itself";
  EXPECT_LE(c.account.total(), 40 * charge(silentHeader()) + charge(stream) + 4096);
  stream.events = 4096;
  EXPECT_TRUE(c.hold(viewer, stream)) << "the viewer's stream gave way as it grew";
  // A download begins with the total full of those headers: within one
  // browser's it stays past the total (by a quarter at most).
  EXPECT_GE(c.grow("192.168.1.71", {.readBuffer = 2048, .sending = kSendQueue}), 0)
      << "a download gave way itself to a total full of headers";
}

// Past the total by a quarter (bodies at the minimum rate, each within one
// browser's, filled it): a viewer's stream there before them grows, and
// the newest of them gives way for it, not a new browser's header; the
// newest growing gives way itself.
TEST(Account, PastTheTotalTheNewestGivesWay) {
  Holding body{.readBuffer = 2048, .body = 8192};
  Holding stream{.events = 600, .stream = true};
  Crowd c(2, 40 * charge(body), size_t{1} << 30);
  int viewer = c.grow("192.168.1.70", stream);
  ASSERT_GE(viewer, 0);
  std::vector<int> bodies;
  for (int i = 0; i < 60; i++) bodies.push_back(c.grow(addr(i), body));
  ASSERT_LT(bodies.back(), 0) << "the total was not passed by a quarter";
  int newest = -1;
  for (int b : bodies)
    if (b >= 0) newest = b;
  // A new browser's sign-in, its body not begun: a header, not taken.
  int signIn = c.join("192.168.1.50", parsedHeader(1500, 14));
  ASSERT_GE(signIn, 0);
  c.account.lag(c.seat(signIn));
  size_t before = c.gaveWay.size();
  stream.events = 4096;
  stream.sending = kSendQueue;
  EXPECT_TRUE(c.hold(viewer, stream)) << "the viewer's stream gave way as it grew";
  ASSERT_GT(c.gaveWay.size(), before) << "nobody gave way for the viewer's stream";
  EXPECT_EQ(c.gaveWay[before], newest) << "not the newest making progress gave way first";
  EXPECT_FALSE(c.gone(signIn)) << "the sign-in's header gave way for a stream's growth";
}

// An address (an IPv6 /64) at its connection cap: the newcomer, perhaps
// the owner's, gets a place of the share's own strangers that have made
// no progress for a browser's time, idle first, then silent; never one of
// another share's, never one that has made progress, and never one busy
// within the second (a keep-alive client asking again and again).
TEST(Account, AShareAtItsCapMakesRoomForANewcomer) {
  Crowd c(2, kTotal, kShare);
  auto t = std::chrono::steady_clock::now();
  c.account.useClock([&] { return t; });
  std::string share = "2001:db8:1:2::/64";
  int other = c.idleOne("2001:db8:9:9::/64");
  int progressed = c.grow(share, parsedHeader(300, 6));
  int onHeader = c.join(share, silentHeader());
  int idle = c.idleOne(share);
  EXPECT_FALSE(c.account.makeRoomInShare(share)) << "one busy within the second gave way at its address's cap";
  t += 2s;
  int askedAgain = c.idleOne(share);
  c.account.begin(c.seat(askedAgain));  // its next request's header, just begun
  int idleNow = c.idleOne(share);
  std::vector<int> order;
  for (int i = 0; i < 4; i++) {
    auto v = c.account.makeRoomInShare(share);
    if (!v) break;
    order.push_back(*std::static_pointer_cast<int>(v));
    c.account.leave(c.seat(order.back()));
  }
  EXPECT_EQ(order, (std::vector<int>{idle, onHeader}));
  EXPECT_FALSE(c.seat(progressed).gaveWay());
  EXPECT_FALSE(c.seat(other).gaveWay());
  EXPECT_FALSE(c.seat(askedAgain).gaveWay()) << "a keep-alive client's new request gave way";
  EXPECT_FALSE(c.seat(idleNow).gaveWay()) << "a client idle for a moment gave way";
  EXPECT_FALSE(c.account.makeRoomInShare("2001:db8:7:7::/64")) << "a share with nobody in it made room";
}

// Those made to give way take their time to go (they close in order):
// whoever made them give way (a share past its cap, growth past the
// total, a newcomer), the oldest of them are named to end at once, as
// many as bring what the others hold back within the bound, or their
// count; each once.
TEST(Account, TheOldestLeavingAreHurriedWhoeverMadeThemGiveWay) {
  Holding download{.readBuffer = 2048, .answer = 512, .sending = kSendQueue};
  size_t one = charge(download);
  Crowd c(2, 12 * one, 3 * one + one / 2);
  c.slow = true;
  // Growth in a share past its cap: the oldest of the share's gives way.
  int a1 = c.grow("10.0.1.1", download), a2 = c.grow("10.0.1.1", download);
  ASSERT_GE(c.grow("10.0.1.1", download), 0);
  ASSERT_GE(c.grow("10.0.1.1", download), 0);
  ASSERT_EQ(c.gaveWay, std::vector<int>{a1});
  // Growth past the total: a share past its fair share gives way.
  for (int i = 0; i < 16 && c.gaveWay.size() < 2; i++) ASSERT_GE(c.grow(addr(100 + i), download), 0);
  ASSERT_GE(c.gaveWay.size(), 2u) << "nobody gave way for growth past the total";
  ASSERT_EQ(c.gaveWay[1], a2);
  // A newcomer for a place: an idle one.
  int idle = c.idleOne("10.0.2.1");
  auto v = c.account.makeRoom(false, "10.0.3.1");
  ASSERT_TRUE(v);
  ASSERT_EQ(*std::static_pointer_cast<int>(v), idle);
  std::vector<int> leaving = c.gaveWay;
  leaving.push_back(idle);
  ASSERT_GT(c.account.leaving(), 2 * one);
  ASSERT_TRUE(c.account.overLeaving(2 * one, 100));

  auto named = [&](size_t bytes, size_t seats) {
    std::vector<int> out;
    for (auto& h : c.account.hurry(bytes, seats)) out.push_back(*std::static_pointer_cast<int>(h));
    return out;
  };
  // What those leaving hold back within two downloads': all but the
  // newest, which hold no more than that.
  auto first = named(2 * one, 100);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, std::vector<int>(leaving.begin(), leaving.begin() + static_cast<long>(first.size())))
      << "not the oldest leaving were hurried first";
  EXPECT_FALSE(c.account.overLeaving(2 * one, 100));
  for (int i : first) EXPECT_TRUE(c.seat(i).hurried());
  EXPECT_TRUE(named(2 * one, 100).empty()) << "one was hurried twice";
  // Their count back within one: all but the newest of the others.
  auto second = named(SIZE_MAX, 1);
  EXPECT_EQ(second.size() + first.size() + 1, leaving.size());
  EXPECT_FALSE(c.seat(leaving.back()).hurried());
  // As they go, nothing of them stays counted.
  for (int i : leaving) c.account.leave(c.seat(i));
  EXPECT_EQ(c.account.leaving(), 0u);
  EXPECT_FALSE(c.account.overLeaving(0, 0));
}

// A big holder: the share holding the most gives way before an older,
// smaller stranger.
TEST(Account, TheShareHoldingTheMostGoesFirst) {
  Crowd c(1, 400 * 1024, kShare);
  c.grow("10.0.0.1", parsedHeader(100, 2));
  Holding body = parsedHeader(100, 2);
  body.body = 200 * 1024;
  int big = c.grow("10.0.0.2", body);
  body.body = 190 * 1024;
  ASSERT_GE(c.grow("10.0.0.3", body), 0);
  EXPECT_EQ(c.gaveWay, std::vector<int>{big});
}

// Within an address's share: one closing first, then the idle one, then
// its oldest; never one of another address.
TEST(Account, AShareMakesRoomFromItsOwn) {
  Crowd c(2, kTotal, 8 * kPlaceCost);
  int other = c.idleOne("10.0.0.2");
  int oldest = c.join("10.0.0.1", answered());
  c.account.arrived(c.seat(oldest));
  int idle = c.idleOne("10.0.0.1");
  for (int i = 0; i < 6; i++) c.join("10.0.0.1", answered());  // the share is full
  ASSERT_TRUE(c.gaveWay.empty());
  for (size_t i = 2; i < c.seats.size(); i++) c.account.arrived(c.seat(static_cast<int>(i)));
  c.account.arrived(c.seat(c.join("10.0.0.1", answered())));
  c.account.arrived(c.seat(c.join("10.0.0.1", answered())));
  EXPECT_EQ(c.gaveWay, (std::vector<int>{idle, oldest}));
  EXPECT_FALSE(c.gone(other));
}

// What a connection held comes back however it ends: after its answer,
// idle, made to give way, giving way itself, closing after its answer,
// leaving the account as the owner's, or never having joined.
TEST(Account, EveryEndGivesItsChargeBack) {
  Crowd c(2, 80 * 1024, 48 * 1024);
  Holding big = parsedHeader(100, 2);
  big.body = 40 * 1024;
  int plain = c.join("10.0.0.1", headerOf(300));
  int idle = c.idleOne("10.0.0.1");
  int spent = c.idleOne("10.0.0.2");
  c.account.begin(c.seat(spent));
  c.account.spend(c.seat(spent));
  int streaming = c.grow("10.0.0.3", {.events = 500, .stream = true});
  int owner = c.join("10.0.0.4", headerOf(2600));
  int bigOne = c.grow("10.0.0.5", big);
  // Passing the share with nobody else of its address: it gives way itself.
  Holding bigger = big;
  bigger.body = 50 * 1024;
  EXPECT_FALSE(c.hold(bigOne, bigger));
  EXPECT_TRUE(c.seat(bigOne).gaveWay());
  Account::Seat never;
  c.account.bind(never, "10.0.0.6", 0, {});
  c.account.leave(never);
  for (int i : {plain, idle, spent, streaming, owner, bigOne}) c.account.leave(c.seat(i));
  // Leaving twice changes nothing.
  c.account.leave(c.seat(idle));
  EXPECT_EQ(c.account.total(), 0u);
  EXPECT_EQ(c.account.leaving(), 0u);
  // Past the total with the other making progress within its fair share:
  // the one growing past one browser's gives way itself (within it, it
  // stays past the total by a quarter at most); then leaving.
  Crowd d(2, 80 * 1024, 96 * 1024);
  int a = d.grow("10.0.1.1", big);
  int b = d.join("10.0.1.2", headerOf(200));
  d.account.arrived(d.seat(b));
  EXPECT_TRUE(d.hold(b, big)) << "a body within one browser's gave way itself past the total";
  bigger.body = 66 * 1024;
  EXPECT_FALSE(d.hold(b, bigger));
  EXPECT_FALSE(d.gone(a)) << "a body within its fair share gave way to another's growth";
  d.account.leave(d.seat(a));
  EXPECT_EQ(d.account.total(), 0u);
  EXPECT_EQ(d.account.leaving(), 0u);
}

// The table fits the limit of open files: two descriptors a place and the
// reserve within the limit, and never more places than asked for.
TEST(Account, TheTableFitsTheOpenFileLimit) {
  struct Case {
    size_t openFiles, most, places;
  } cases[] = {
      {4096, 16384, 1792}, {1024, 16384, 448}, {1 << 20, 16384, 16384}, {100, 16384, 18}, {4096, 6, 6}, {10, 16384, 1},
  };
  for (const auto& k : cases) {
    size_t got = placesFor(k.openFiles, k.most);
    EXPECT_EQ(got, k.places) << k.openFiles << " open files";
    if (k.openFiles > 64) {
      EXPECT_LE(2 * got + 64, k.openFiles) << k.openFiles << " open files";
    }
  }
}

// What a stranger's socket may hold unsent is counted, and its bound grows
// only into bytes its share and the total have free: a crowd that read
// fast and then stopped reading holds no more in the kernel than counted.
TEST(Account, AnUnsentBoundGrowsOnlyIntoFreeBytes) {
  Crowd c(2, 8 << 20, 2 << 20);
  Holding download{.readBuffer = 2048, .answer = 512, .sending = 300 << 20};
  int d = c.grow("10.0.3.1", download);
  ASSERT_GE(d, 0);
  size_t small = c.seat(d).counted();
  Holding fast = download;
  fast.unsentBound = 1 << 20;
  ASSERT_TRUE(c.hold(d, fast));
  EXPECT_EQ(c.seat(d).counted(), small + (1 << 20) - kSendQueue / 2) << "the larger bound is counted";
  // Its share has about 1 MiB left: room for 512 KiB more, not for 1 MiB.
  EXPECT_TRUE(c.account.roomFor(c.seat(d), 512 << 10));
  EXPECT_FALSE(c.account.roomFor(c.seat(d), 1 << 20));
  // Another share's download grows while the total, less a quarter, has room.
  int e = c.grow("10.0.3.2", download);
  ASSERT_GE(e, 0);
  EXPECT_TRUE(c.account.roomFor(c.seat(e), 1 << 20));
  for (int i = 0; i < 5; i++) ASSERT_GE(c.grow(addr(40 + i), fast), 0);
  EXPECT_FALSE(c.account.roomFor(c.seat(e), 1 << 20)) << "the total's last quarter is kept free";
  EXPECT_TRUE(c.gaveWay.empty()) << "asking for room made somebody give way";
}

}  // namespace
}  // namespace httpd
