// Floods a hostile device on the pilot's Wi-Fi can send, each against the
// real service on loopback: many addresses (every 127.x address is
// loopback) holding connections, bodies and sign-ins open. Nothing they
// send may hold a thread or keep the owner out, and every request runs
// once however its body arrives.
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "authhttp.h"
#include "viewerhttp.h"
#include "base/testing.h"
#include "httpbody.h"
#include "testsupport.h"

namespace control {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::RawConn;
using testing::Service;
using testing::deviceCookieOf;
using testing::signIn;
using testing::signInBody;
using Clock = std::chrono::steady_clock;

const std::string kJSONType = "Content-Type: application/json\r\n";

long ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// needOpenFiles lifts the limit of open files and answers whether the test
// may open this many (each loopback connection costs two: ours and the
// server's).
bool needOpenFiles(rlim_t n) {
  httpd::raiseOpenFileLimit();
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur >= n;
}

// Peak samples a figure of the process on a thread of its own until it is
// stopped, and keeps the largest seen.
class Peak {
 public:
  explicit Peak(std::function<size_t()> sample)
      : sample_(std::move(sample)), sampler_([this] {
          while (!stop_.waitFor(5ms)) {
            size_t n = sample_();
            size_t seen = peak_.load();
            while (n > seen && !peak_.compare_exchange_weak(seen, n)) {
            }
          }
        }) {}
  ~Peak() { stop(); }
  size_t stop() {
    stop_.stop();
    if (sampler_.joinable()) sampler_.join();
    return peak_.load();
  }

 private:
  std::function<size_t()> sample_;
  base::StopFlag stop_;
  std::atomic<size_t> peak_{0};
  std::thread sampler_;
};

// ThreadPeak: the most threads the process had (the sampler's left out).
struct ThreadPeak : Peak {
  ThreadPeak() : Peak([] { return threadCount() - 1; }) {}
};

// heapInUse is what the C library's heap holds in use, in bytes.
size_t heapInUse() {
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// HeapPeak: the most the heap held in use.
struct HeapPeak : Peak {
  HeapPeak() : Peak(heapInUse) {}
};

// noMediaServer: a loopback address where nothing listens, so that an
// offer that gets through is refused at once upstream.
std::string noMediaServer() { return "http://127.0.0.1:" + std::to_string(base::testing::freePort()); }

std::string header(const std::string& method, const std::string& target, const std::string& headers,
                   size_t contentLength) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(contentLength) + "\r\n\r\n";
}

// holdConnections opens each connections from every address fromOf(0) to
// fromOf(addresses - 1), sends the i-th of an address's connections
// request(i), and keeps them all open.
std::vector<std::unique_ptr<RawConn>> holdConnections(const Service& s, int addresses, int each,
                                                      const std::function<std::string(int)>& fromOf,
                                                      const std::function<std::string(int)>& request) {
  std::vector<std::unique_ptr<RawConn>> held;
  for (int a = 0; a < addresses; a++) {
    std::string from = fromOf(a);
    for (int i = 0; i < each; i++) {
      held.push_back(std::make_unique<RawConn>(s.port(), "127.0.0.1", from.c_str()));
      held.back()->send(request(i));
    }
  }
  return held;
}

// The owner's everyday request, timed; it must be answered.
Clock::duration ownerAsks(const Service& s, const std::string& cookie, const char* when) {
  auto start = Clock::now();
  auto a = s.req("GET", "/api/recordings", cookie);
  EXPECT_TRUE(a && a->status == 200) << "the owner's request " << when << ": "
                                     << (a ? std::to_string(a->status) + " " + a->body : "no answer");
  return Clock::now() - start;
}

// FloodHolder opens a flood's connections in a child process, so that the
// test process holds only the server's side of them (the limit of open
// files is per process). The child makes only system calls: it was forked
// from a process with threads.
class FloodHolder {
 public:
  // addresses x each connections from 127.0.6.1 on, each sending request.
  FloodHolder(int port, int addresses, int each, const std::string& request)
      : FloodHolder(port, addresses, each, request, [](int a) { return "127.0.6." + std::to_string(a + 1); }) {}
  // The same from the addresses fromOf(0) to fromOf(addresses - 1).
  FloodHolder(int port, int addresses, int each, const std::string& request,
              const std::function<std::string(int)>& fromOf)
      : request_(request) {
    std::vector<sockaddr_in> from(static_cast<size_t>(addresses));
    for (int a = 0; a < addresses; a++) {
      from[static_cast<size_t>(a)].sin_family = AF_INET;
      inet_pton(AF_INET, fromOf(a).c_str(), &from[static_cast<size_t>(a)].sin_addr);
    }
    std::vector<int> fds(static_cast<size_t>(addresses * each), -1);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    int cmd[2], ack[2];
    if (::pipe(cmd) != 0 || ::pipe(ack) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(cmd[1]);
      ::close(ack[0]);
      int opened = 0;
      for (size_t i = 0; i < fds.size(); i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const auto* src = &from[i / static_cast<size_t>(each)];
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(src), sizeof *src) != 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
          continue;
        ::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL);
        fds[i] = fd;
        opened++;
      }
      [[maybe_unused]] ssize_t w = ::write(ack[1], &opened, sizeof opened);
      char c;
      while (::read(cmd[0], &c, 1) == 1) {
        for (int fd : fds)
          if (fd >= 0) ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        w = ::write(ack[1], &opened, sizeof opened);
      }
      ::_exit(0);
    }
    ::close(cmd[0]);
    ::close(ack[1]);
    cmd_ = cmd[1];
    ack_ = ack[0];
  }
  ~FloodHolder() {
    ::close(cmd_);  // the child leaves, and its connections with it
    int st;
    ::waitpid(pid_, &st, 0);
    ::close(ack_);
  }
  FloodHolder(const FloodHolder&) = delete;
  FloodHolder& operator=(const FloodHolder&) = delete;

  // opened waits until every connection has been opened and has sent its
  // request, and answers how many of them could be opened; -1 when the
  // child did not report within the patience.
  int opened() { return awaitAck(); }
  // trickle has every connection send one more byte.
  int trickle() {
    char c = 't';
    if (::write(cmd_, &c, 1) != 1) return -1;
    return awaitAck();
  }

 private:
  int awaitAck() {
    pollfd p{ack_, POLLIN, 0};
    int n = -1;
    if (::poll(&p, 1, static_cast<int>(base::testing::kPatience.count())) != 1 ||
        ::read(ack_, &n, sizeof n) != sizeof n)
      return -1;
    return n;
  }
  std::string request_;
  pid_t pid_ = -1;
  int cmd_ = -1, ack_ = -1;
};

// tableFullLetsTheOwnerIn fills the whole connection table, 256
// connections from each of 64 addresses (fromOf), each sending request and
// then a byte a round: the owner's new connection still gets in and is
// answered, round after round.
void tableFullLetsTheOwnerIn(const std::string& request, const std::function<std::string(int)>& fromOf,
                             const char* what) {
  constexpr int kAddresses = 64, kEach = 256;
  if (!needOpenFiles(kAddresses * kEach + 1000)) GTEST_SKIP() << "too few open files allowed";
  Service s;
  s.start();
  std::string cookie = s.owner();
  ownerAsks(s, cookie, "before the flood");

  FloodHolder flood(s.port(), kAddresses, kEach, request, fromOf);
  int opened = flood.opened();
  ASSERT_EQ(opened, kAddresses * kEach) << "connections of the flood opened";
  for (int round = 1; round <= 3; round++) {
    ASSERT_EQ(flood.trickle(), opened) << "the flood did not trickle";
    auto a = s.req("GET", "/api/recordings", cookie);
    ASSERT_TRUE(a) << "the owner's connection " << round << " found no room among " << opened << " " << what;
    EXPECT_EQ(a->status, 200) << a->body;
  }
}

// The table filled with sign-in bodies that come a byte at a time, as a
// slow sender's would.
TEST(Floods, TableFullOfTrickledSignInsLetsTheOwnerIn) {
  tableFullLetsTheOwnerIn(header("POST", "/api/auth/login", kJSONType, 90) + "{",
                          [](int a) { return "127.0.6." + std::to_string(a + 1); }, "trickled sign-ins");
}

// 2,048 WHEP offers announcing 1 MB and sending a byte, from 8 addresses,
// with live watching open to everyone: they hold no thread, and the owner
// is answered about as fast as with nothing held.
TEST(Floods, HeldWhepOffersHoldNoThread) {
  constexpr int kAddresses = 8, kEach = 256;
  if (!needOpenFiles(2 * kAddresses * kEach + 500)) GTEST_SKIP() << "too few open files allowed";
  Service s("release", [](base::Config& c) { c.webrtcTarget = noMediaServer(); });
  s.start();
  std::string cookie = s.owner();
  ownerAsks(s, cookie, "warming up");
  auto baseline = ownerAsks(s, cookie, "with nothing held");
  size_t idle = threadCount();

  ThreadPeak peak;
  auto held = holdConnections(
      s, kAddresses, kEach, [](int a) { return "127.0.7." + std::to_string(a + 1); },
      [](int) { return header("POST", "/webrtc/dravel/whep", "Content-Type: application/sdp\r\n", 1000000) + "v"; });
  auto took = ownerAsks(s, cookie, "while offers were held");
  // A second request after the first has gone through every loop.
  ownerAsks(s, cookie, "again while offers were held");
  size_t most = peak.stop();
  EXPECT_LE(most, idle + 100) << "threads while " << held.size() << " offers were held: up to " << most << ", "
                              << idle << " idle";
  EXPECT_LT(took, baseline + 1s) << "the owner waited " << ms(took) << " ms while offers were held, " << ms(baseline)
                                 << " ms with nothing held";
}

// Ten wrong sign-ins from each of 500 addresses whose connections stay
// open: the waiting attempts hold no thread, and a browser that signed in
// before (its device cookie) is signed in about as fast as with none.
TEST(Floods, ConnectedWrongSignInsHoldNoThread) {
  constexpr int kAddresses = 500, kEach = 10;
  if (!needOpenFiles(2 * kAddresses * kEach + 500)) GTEST_SKIP() << "too few open files allowed";
  Service s;
  s.start();
  s.owner();
  auto [first, firstTook] = signIn(s, "127.0.0.9", "", "correct horse");
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "no answer");
  std::string device = deviceCookieOf(*first);
  ASSERT_FALSE(device.empty()) << "a sign-in set no device cookie";
  auto [again, baseline] = signIn(s, "127.0.0.9", "Cookie: " + device + "\r\n", "correct horse");
  ASSERT_TRUE(again && again->status == 200) << (again ? again->body : "no answer");
  size_t idle = threadCount();

  ThreadPeak peak;
  auto held = holdConnections(
      s, kAddresses, kEach,
      [](int a) { return "127.1." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1); },
      [](int i) {
        std::string body = signInBody("guess " + std::to_string(i));
        return header("POST", "/api/auth/login", kJSONType, body.size()) + body;
      });
  auto [known, knownTook] = signIn(s, "127.0.0.9", "Cookie: " + device + "\r\n", "correct horse");
  size_t most = peak.stop();
  ASSERT_TRUE(known) << "no answer to the known browser";
  EXPECT_EQ(known->status, 200) << known->body;
  // It waits for at most the checks already running and then its own; had
  // it waited its turn among the 5,000 it would take thousands of times the
  // baseline. The margin is for a busy machine.
  EXPECT_LT(knownTook, 4 * baseline + 5s) << "the known browser waited " << ms(knownTook)
                                          << " ms among the attempts, " << ms(baseline) << " ms with none";
  EXPECT_LE(most, idle + 100) << "threads while " << held.size() << " sign-ins stayed connected: up to " << most
                              << ", " << idle << " idle";
}

// watchingByCode sets live watching to codes only, warms the service up
// and answers the owner's request time with no guesses.
Clock::duration watchingByCode(const Service& s, const std::string& cookie) {
  auto set = s.req("POST", "/api/viewer/access", cookie + kJSONType, R"({"capability":"watch","state":"invited"})");
  EXPECT_TRUE(set && set->status == 200) << (set ? set->body : "no answer");
  ownerAsks(s, cookie, "warming up");
  return ownerAsks(s, cookie, "with no guesses");
}

// Eight wrong viewer codes from each of 300 addresses whose connections
// stay open, to the unlock route, the live route and the status route: the
// guesses that sit out a penalty hold no thread, the owner is answered
// about as fast as with none, and every guess is answered once its turn
// comes (refused, or the status with no grant).
TEST(Floods, ConnectedWrongViewerCodesHoldNoThread) {
  constexpr int kAddresses = 300, kEach = 8;
  if (!needOpenFiles(2 * kAddresses * kEach + 500)) GTEST_SKIP() << "too few open files allowed";
  struct Case {
    std::string name;
    std::function<std::string(int)> request;
    int status;
    std::string body;  // what the answer holds
  } cases[] = {
      {"unlock",
       [](int i) {
         std::string body = R"({"code":"WRONG)" + std::to_string(100 + i) + "\"}";
         return header("POST", "/api/viewer/unlock", kJSONType + "Origin: http://127.0.0.1\r\n", body.size()) + body;
       },
       403, "That code was not recognised.\n"},
      {"whep",
       [](int i) {
         std::string body = "v=0\r\n";
         return header("POST", "/webrtc/dravel/whep",
                       "Content-Type: application/sdp\r\nX-Dravel-Viewer-Code: WRONG" + std::to_string(100 + i) + "\r\n",
                       body.size()) +
                body;
       },
       403, std::string(kNotSharingLive) + "\n"},
      {"status",
       [](int i) {
         return header("GET", "/api/status", "X-Dravel-Viewer-Code: WRONG" + std::to_string(100 + i) + "\r\n", 0);
       },
       200, "\"brand\""},
  };
  for (int k = 0; k < 3; k++) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    Service s("release", [](base::Config& cfg) { cfg.webrtcTarget = noMediaServer(); });
    s.start();
    std::string cookie = s.owner();
    auto baseline = watchingByCode(s, cookie);
    size_t idle = threadCount();

    ThreadPeak peak;
    auto held = holdConnections(
        s, kAddresses, kEach,
        [k](int a) { return "127.2." + std::to_string(k * 2 + a / 250) + "." + std::to_string(a % 250 + 1); },
        c.request);
    auto took = ownerAsks(s, cookie, "among the guesses");
    ownerAsks(s, cookie, "again among the guesses");
    // Every guess is answered at its turn (the last some 14 s on).
    for (size_t i = 0; i < held.size(); i++) {
      auto a = held[i]->read(false, base::testing::kPatience);
      ASSERT_TRUE(a) << "no answer to guess " << i;
      EXPECT_EQ(a->status, c.status) << "guess " << i << ": " << a->body;
      EXPECT_NE(a->body.find(c.body), std::string::npos) << "guess " << i << ": " << a->body;
    }
    size_t most = peak.stop();
    EXPECT_LE(most, idle + 100) << "threads while " << held.size() << " guesses stayed connected: up to " << most
                                << ", " << idle << " idle";
    EXPECT_LT(took, baseline + 1s) << "the owner waited " << ms(took) << " ms among the guesses, " << ms(baseline)
                                   << " ms with none";
  }
}

// A request with a viewer code whose body follows its header by a second
// is one request: its code records one guest.
TEST(Floods, ABodyAfterItsHeaderRecordsOneGuest) {
  // The library open to all (the clip route reads the body only for those
  // who may see it), clip requests by code; live watching by code.
  struct Case {
    std::vector<std::pair<std::string, std::string>> states;
    std::vector<std::string> capabilities;
    std::string target, headers, body;
  } cases[] = {
      {{{"library", "open"}, {"request", "invited"}}, {"request"}, "/api/viewer/clips", kJSONType + "Origin: http://127.0.0.1\r\n",
       R"({"file":"flight.mp4","inSec":0,"outSec":1,"requester":"guest"})"},
      {{{"watch", "invited"}}, {"watch"}, "/webrtc/dravel/whep", "Content-Type: application/sdp\r\n", "v=0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Service s("release", [](base::Config& cfg) { cfg.webrtcTarget = noMediaServer(); });
    s.start();
    std::string cookie = s.owner();
    auto owner = [&](const std::string& method, const std::string& target, const std::string& body = "") {
      auto a = s.req(method, target, cookie + kJSONType, body);
      EXPECT_TRUE(a && a->status == 200) << method << " " << target << ": " << (a ? a->body : "no answer");
      return a ? json::parse(a->body, nullptr, false) : json();
    };
    for (const auto& [capability, state] : c.states)
      owner("POST", "/api/viewer/access", R"({"capability":")" + capability + R"(","state":")" + state + "\"}");
    auto minted = owner("POST", "/api/viewer/codes",
                        R"({"label":"late body","capabilities":)" + json(c.capabilities).dump() + "}");
    ASSERT_TRUE(minted.contains("codes") && !minted["codes"].empty()) << minted.dump();
    std::string code = minted["codes"].back()["code"].get<std::string>();

    RawConn conn(s.port(), "127.0.0.1", "127.0.8.1");
    conn.send(header("POST", c.target, "Connection: close\r\nX-Dravel-Viewer-Code: " + code + "\r\n" + c.headers,
                     c.body.size()));
    std::this_thread::sleep_for(1s);  // the body comes a second after its header
    conn.send(c.body);
    auto a = conn.read(false, base::testing::kPatience);
    ASSERT_TRUE(a) << "no answer to the request whose body came late";

    auto access = owner("GET", "/api/viewer/access");
    ASSERT_TRUE(access.contains("guests")) << access.dump();
    EXPECT_EQ(access["guests"].size(), 1u) << "guests after one request (answered " << a->status << "): "
                                           << access["guests"].dump();
  }
}

// A client that sends its sign-in whole and then closes its sending side
// (a half-close) still gets its answer.
TEST(Floods, AHalfClosedSignInIsAnswered) {
  Service s;
  s.start();
  s.owner();
  RawConn c(s.port(), "127.0.0.1", "127.0.8.2");
  std::string body = signInBody("correct horse");
  c.send(header("POST", "/api/auth/login", kJSONType, body.size()) + body);
  ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
  auto a = c.read(false, base::testing::kPatience);
  while (a && a->status / 100 == 1) a = c.read(false, base::testing::kPatience);  // interim answers
  ASSERT_TRUE(a) << "no answer to a half-closed sign-in";
  EXPECT_EQ(a->status, 200) << a->body;
  EXPECT_FALSE(deviceCookieOf(*a).empty()) << "the sign-in set no device cookie";
}

// The table filled with anonymous requests answered with "Connection:
// close", whose clients send a byte now and then (the server lingers for
// them): they have had their answers, so they make room first.
TEST(Floods, LingeringClosedConnectionsLetTheOwnerIn) {
  tableFullLetsTheOwnerIn("GET /api/brand HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                          [](int a) { return "127.0.10." + std::to_string(a + 1); }, "lingering connections");
}

// One address holds bodies: a standby-media GET declaring 32 MiB, and 32
// WHEP offers with a viewer code declaring 1 MiB each, all sending a
// little. Nobody else is refused for it: not a new browser's sign-in, a
// remembered browser's, a viewer's offer sent in one write, or an unlock,
// each of whose body follows its header by a moment.
TEST(Floods, OneAddressHoldingBodiesRefusesNobodyElse) {
  Service s("release", [](base::Config& c) { c.webrtcTarget = noMediaServer(); });
  s.start();
  s.owner();
  auto [first, firstTook] = signIn(s, "127.0.11.9", "", "correct horse");
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "no answer");
  std::string device = deviceCookieOf(*first);

  std::vector<std::unique_ptr<RawConn>> held;
  held.push_back(std::make_unique<RawConn>(s.port(), "127.0.0.1", "127.0.11.1"));
  held.back()->send(header("GET", "/api/standby/media", "", 33554432) + std::string(600, 'm'));
  for (int i = 0; i < 32; i++) {
    held.push_back(std::make_unique<RawConn>(s.port(), "127.0.0.1", "127.0.11.1"));
    held.back()->send(header("POST", "/webrtc/dravel/whep", "Content-Type: application/sdp\r\nX-Dravel-Viewer-Code: ANY\r\n", 1 << 20) +
                      std::string(2048, 'v'));
  }
  // Each asks with its header first and its body a moment later.
  auto ask = [&](const char* from, const std::string& head, const std::string& body) {
    RawConn c(s.port(), "127.0.0.1", from);
    c.send(head);
    std::this_thread::sleep_for(200ms);
    c.send(body);
    return c.read(false, base::testing::kPatience);
  };
  std::string signInText = signInBody("correct horse");
  std::string offer = "v=0\r\n" + std::string(3000, 'a') + "\r\n";
  std::string unlock = R"({"code":"WRONG1"})";
  struct Case {
    std::string name;
    std::optional<testing::Answer> answer;
  } cases[] = {
      {"a new browser's sign-in",
       ask("127.0.11.2", header("POST", "/api/auth/login", kJSONType, signInText.size()), signInText)},
      {"a remembered browser's sign-in",
       ask("127.0.11.3", header("POST", "/api/auth/login", kJSONType + "Cookie: " + device + "\r\n", signInText.size()),
           signInText)},
      {"an unlock",
       ask("127.0.11.4", header("POST", "/api/viewer/unlock", kJSONType + "Origin: http://127.0.0.1\r\n", unlock.size()),
           unlock)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.answer) << c.name << ": no answer";
    EXPECT_NE(c.answer->status, 503) << c.name << ": " << c.answer->body;
  }
  EXPECT_EQ(cases[0].answer->status, 200) << cases[0].answer->body;
  EXPECT_EQ(cases[1].answer->status, 200) << cases[1].answer->body;
  RawConn viewer(s.port(), "127.0.0.1", "127.0.11.5");
  viewer.send(header("POST", "/webrtc/dravel/whep", "Content-Type: application/sdp\r\n", offer.size()) + offer);
  auto a = viewer.read(false, base::testing::kPatience);
  ASSERT_TRUE(a) << "no answer to the viewer's offer";
  EXPECT_NE(a->status, 503) << "the viewer's offer: " << a->body;
}

// A body past its route's cap is answered 413 with the cap's sentence, on
// the sign-in, unlock and configuration routes as on any other.
TEST(Floods, BodiesPastTheirCapAre413) {
  Service s;
  s.start();
  std::string cookie = s.owner();
  struct Case {
    std::string target, headers;
    size_t length;
  } cases[] = {
      {"/api/auth/login", kJSONType, 8193},
      {"/api/viewer/unlock", kJSONType + "Origin: http://127.0.0.1\r\n", 1025},
      {"/api/config", kJSONType + cookie, 1048577},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port(), "127.0.0.1", "127.0.13.1");
    conn.send(header("POST", c.target, c.headers, c.length) + std::string(c.length, ' '));
    auto a = conn.read(false, base::testing::kPatience);
    ASSERT_TRUE(a) << c.target << ": no answer";
    EXPECT_EQ(a->status, 413) << c.target << ": " << a->body;
    EXPECT_EQ(a->body, std::string(httpd::kBodyTooLarge) + "\n") << c.target;
  }
}

long rssBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Connections that each send a header of many small fields, or of fields
// up to the header's size, and an unfinished sign-in body: what their
// headers hold is counted, and the service's memory rises by less than
// the board can spare (128 MB). Its heap in use never rises by more than
// 48 MiB: what strangers may hold with those that have been made to give
// way and not yet closed (40 MiB), and room for the rest of the service;
// the heap's spread over the loops' arenas takes the rest of the 128 MB.
TEST(Floods, HeaderFieldsHoldBoundedMemory) {
  struct Case {
    std::string name;
    int addresses, each, fields;
    size_t fieldBytes;
  } cases[] = {
      {"1,800 small fields", 8, 125, 1800, 1},
      {"100 fields near the header's size", 64, 64, 96, 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!needOpenFiles(static_cast<rlim_t>(c.addresses * c.each + 1000))) GTEST_SKIP() << "too few open files allowed";
    Service s;
    s.start();
    std::string cookie = s.owner();
    ownerAsks(s, cookie, "warming up");
    long before = rssBytes();
    size_t heapBefore = heapInUse();
    HeapPeak heap;
    std::string fields;
    for (int i = 0; i < c.fields; i++) fields += "x" + std::to_string(i) + ":" + std::string(c.fieldBytes, 'v') + "\r\n";
    FloodHolder flood(s.port(), c.addresses, c.each, header("POST", "/api/auth/login", kJSONType + fields, 90) + "{",
                      [](int a) { return "127.0.12." + std::to_string(a + 1); });
    ASSERT_GT(flood.opened(), 0) << "no connection of the flood opened";
    // Twice through every loop: each has read the headers sent before.
    ownerAsks(s, cookie, "among the headers");
    ownerAsks(s, cookie, "again among the headers");
    long rise = rssBytes() - before;
    size_t heapPeak = heap.stop();
    size_t heapRise = heapPeak > heapBefore ? heapPeak - heapBefore : 0;
    EXPECT_LT(rise, 128L << 20) << "memory rose by " << (rise >> 20) << " MB for " << c.addresses * c.each
                                << " headers";
    EXPECT_LT(heapRise, 48u << 20) << "the heap in use rose by up to " << (heapRise >> 20) << " MB for "
                                   << c.addresses * c.each << " headers";
  }
}

// browserLines are header lines as a phone's browser sends them (user
// agent, client hints, what it accepts), padded to about `bytes`.
std::string browserLines(size_t bytes) {
  std::string h =
      "User-Agent: Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/126.0.0.0 Mobile Safari/537.36\r\n"
      "Accept: application/json, text/plain, */*\r\n"
      "Accept-Language: en-GB,en;q=0.9,de;q=0.8\r\n"
      "Accept-Encoding: gzip, deflate\r\n"
      "sec-ch-ua: \"Chromium\";v=\"126\", \"Google Chrome\";v=\"126\", \"Not-A.Brand\";v=\"8\"\r\n"
      "sec-ch-ua-mobile: ?1\r\nsec-ch-ua-platform: \"Android\"\r\n"
      "Origin: http://127.0.0.1\r\nReferer: http://127.0.0.1/\r\n";
  if (h.size() + 12 < bytes) h += "X-Padding: " + std::string(bytes - h.size() - 13, 'p') + "\r\n";
  return h;
}

// Idle keep-alive strangers from 44 addresses, 250 each (each asked once,
// read nothing and stays), fill what strangers may hold: a new browser's
// sign-in with a browser's header is answered 200, and the owner's new
// connection with a 2.6 KB header is answered; the idle ones make room.
TEST(Floods, IdleStrangersFromManyAddressesLetANewBrowserSignIn) {
  constexpr int kAddresses = 44, kEach = 250;
  if (!needOpenFiles(kAddresses * kEach + 1000)) GTEST_SKIP() << "too few open files allowed";
  Service s;
  s.start();
  std::string cookie = s.owner();
  ownerAsks(s, cookie, "before the flood");

  FloodHolder flood(s.port(), kAddresses, kEach, "GET /api/brand HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                    [](int a) { return "127.0.14." + std::to_string(a + 1); });
  ASSERT_EQ(flood.opened(), kAddresses * kEach) << "connections of the flood opened";
  // Twice through every loop: each has answered the requests sent before.
  ownerAsks(s, cookie, "among the idle strangers");
  ownerAsks(s, cookie, "again among the idle strangers");
  for (int round = 1; round <= 3; round++) {
    auto [a, took] = signIn(s, "127.0.15." + std::to_string(round), browserLines(1500), "correct horse");
    ASSERT_TRUE(a) << "sign-in " << round << " among " << kAddresses * kEach << " idle strangers got no answer";
    EXPECT_EQ(a->status, 200) << "sign-in " << round << ": " << a->body;
    auto owner = s.req("GET", "/api/recordings", browserLines(2600 - cookie.size()) + cookie);
    ASSERT_TRUE(owner) << "the owner's connection " << round << " with a 2.6 KB header got no answer";
    EXPECT_EQ(owner->status, 200) << owner->body;
  }
}

// Six wrong viewer codes from each of 2,000 addresses to the unlock route,
// their connections kept open: threads stay within 100 of idle and the
// owner is answered about as fast as with none.
TEST(Floods, WrongViewerCodesFromManyAddressesHoldFewThreads) {
  constexpr int kAddresses = 2000, kEach = 6;
  if (!needOpenFiles(kAddresses * kEach + 1000)) GTEST_SKIP() << "too few open files allowed";
  Service s;
  s.start();
  std::string cookie = s.owner();
  auto baseline = watchingByCode(s, cookie);
  size_t idle = threadCount();

  ThreadPeak peak;
  std::string body = R"({"code":"WRONG1"})";
  FloodHolder flood(s.port(), kAddresses, kEach,
                    header("POST", "/api/viewer/unlock", kJSONType + "Origin: http://127.0.0.1\r\n", body.size()) + body,
                    [](int a) { return "127.3." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1); });
  int opened = flood.opened();
  ASSERT_GT(opened, 0) << "no connection of the flood opened";
  auto took = ownerAsks(s, cookie, "among the guesses");
  ownerAsks(s, cookie, "again among the guesses");
  size_t most = peak.stop();
  EXPECT_LE(most, idle + 100) << "threads while " << opened << " guesses stayed connected: up to " << most << ", "
                              << idle << " idle";
  EXPECT_LT(took, baseline + 1s) << "the owner waited " << ms(took) << " ms among the guesses, " << ms(baseline)
                                 << " ms with none";
}

}  // namespace
}  // namespace control
