// The connection layer under load and abuse: idle and streaming crowds,
// clients that stop reading, per-address limits, framing and redirects.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "httpd/account.h"
#include "httpd/file.h"
#include "httpd/httpd.h"
#include "httpd/testclient.h"

using namespace std::chrono_literals;
using httpd::testing::RawConn;
using httpd::testing::request;
using Clock = std::chrono::steady_clock;

namespace {

// waitUntil polls a condition until it holds or the deadline passes.
template <class F>
bool waitUntil(F f, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!f()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  size_t count(const std::string& part) {
    std::lock_guard l(mu);
    size_t n = 0;
    for (auto& s : lines) n += s.find(part) != std::string::npos;
    return n;
  }
};

// A server with an event stream, a body echo, a big download and a
// handler that streams until its client stops taking bytes.
struct Bench {
  httpd::Router router;
  httpd::EventStream events;
  std::unique_ptr<httpd::Server> server;
  std::shared_ptr<Captured> log = std::make_shared<Captured>();
  std::string bigPath;
  std::atomic<bool> pushEnded{false};
  std::atomic<int> pushing{0}, pushesEnded{0};

  // bigSize: the size of the big download's file, made before the server
  // starts (none when 0).
  explicit Bench(httpd::ServerOptions opts = {}, off_t bigSize = 0) {
    if (bigSize > 0) makeBigFile(bigSize);
    router.handle("/api/brand", [](httpd::Request&, httpd::Response& s) { s.write("{\"brand\":\"x\"}\n"); });
    router.handle("/events", [this](httpd::Request& q, httpd::Response& s) {
      s.headers().set("Content-Type", "text/event-stream");
      s.write("data: hello " + q.query("who") + "\n\n");
      s.joinStream(events);
    });
    router.handle("/echo", [](httpd::Request& q, httpd::Response& s) {
      auto b = q.readAll(1024);
      if (!b) return httpd::httpError(s, 400, "invalid json");
      s.write(*b);
    });
    router.handle("/big", [this](httpd::Request& q, httpd::Response& s) {
      httpd::serveFile(q, s, bigPath, "video/mp4");
    });
    router.handle("/push", [this](httpd::Request&, httpd::Response& s) {
      pushing++;
      std::string chunk(256 * 1024, 'x');
      for (int i = 0; i < 4096; ++i) {
        s.write(chunk);
        if (!s.flush()) break;
      }
      pushEnded = true;
      pushesEnded++;
    });
    router.handle("/deep", [](httpd::Request&, httpd::Response& s) {
      // About 4 MiB of stack: more than a default thread's stack leaves a
      // handler once the rest of the call chain is counted.
      std::function<int(int)> dive = [&](int n) -> int {
        volatile char frame[4096];
        frame[0] = static_cast<char>(n);
        return n == 0 ? frame[0] : dive(n - 1) + frame[0] * 0;
      };
      s.write(std::to_string(dive(1000)));
    });
    auto logs = log;
    opts.log = [logs](std::string_view m) {
      std::lock_guard l(logs->mu);
      logs->lines.emplace_back(m);
    };
    opts.defaultHeaders.set("X-Frame-Options", "DENY");
    server = std::make_unique<httpd::Server>(router, opts);
    EXPECT_TRUE(server->listen("127.0.0.1:0").ok());
    server->start();
  }
  ~Bench() {
    server->stop();
    if (!bigPath.empty()) unlink(bigPath.c_str());
  }
  int port() const { return server->port(); }

  void makeBigFile(off_t size) {
    char tmpl[] = "/tmp/httpd_big.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    bigPath = tmpl;
  }
};

std::string addr(int a, int b) { return "127.0." + std::to_string(a) + "." + std::to_string(b); }

// openStream starts an event stream and reads its head and first event.
bool openStream(RawConn& c, const std::string& who = "") {
  c.send("GET /events?who=" + who + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  auto until = Clock::now() + 60s;
  while (got.find("data: hello") == std::string::npos && Clock::now() < until) got += c.readSome(200ms);
  return got.find("data: hello") != std::string::npos;
}

}  // namespace

// Two thousand idle keep-alive connections and a thousand event streams
// from many devices hold no thread: a new request is answered at once.
TEST(Crowds, IdleAndStreamingClientsDoNotLockTheOwnerOut) {
  httpd::raiseOpenFileLimit();
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 7000) GTEST_SKIP() << "needs 7000 open files, the limit is " << rl.rlim_cur;
  Bench b;
  // How long one stream's leaving takes to be noticed when it is alone.
  Clock::duration alone;
  {
    auto c = std::make_unique<RawConn>(b.port(), "127.0.0.1", addr(3, 1).c_str());
    ASSERT_TRUE(openStream(*c)) << "a lone stream got no first event";
    ASSERT_EQ(b.events.clients(), 1u);
    auto left = Clock::now();
    c.reset();
    ASSERT_TRUE(waitUntil([&] { return b.events.clients() == 0; }, 10s)) << "a lone stream's leaving went unnoticed";
    alone = Clock::now() - left;
  }
  std::vector<std::unique_ptr<RawConn>> idle, streams;
  // 2,000 keep-alive clients, 200 per address, each after one answer.
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<RawConn>(b.port(), "127.0.0.1", addr(1, 1 + i / 200).c_str()));
    idle.back()->send("GET /api/brand HTTP/1.1\r\nHost: x\r\n\r\n");
    auto a = idle.back()->read();
    ASSERT_TRUE(a && a->status == 200) << "keep-alive client " << i << " got no answer";
  }
  // 1,030 event-stream clients, 30 per address.
  for (int i = 0; i < 1030; ++i) {
    streams.push_back(std::make_unique<RawConn>(b.port(), "127.0.0.1", addr(2, 1 + i / 30).c_str()));
    ASSERT_TRUE(openStream(*streams.back())) << "stream client " << i << " got no first event";
  }
  EXPECT_TRUE(waitUntil([&] { return b.server->openStreams() == 1030; }, 10s)) << b.server->openStreams();
  EXPECT_EQ(b.events.clients(), 1030u);

  // A server that needed a slot per client would never answer this one.
  auto a = request(b.port(), "GET", "/api/brand");
  ASSERT_TRUE(a) << "a new client was not served beside 3,030 open connections";
  EXPECT_EQ(a->status, 200);

  // One publish reaches every stream; each cut is rendered once.
  std::this_thread::sleep_for(600ms);  // past the minimum gap after the first event
  auto renders = std::make_shared<std::atomic<int>>(0);  // the loops render after publish returns
  size_t reached = b.events.publish([](const httpd::Request& q) { return q.query("who"); },
                                    [renders](const std::string&) {
                                      (*renders)++;
                                      return std::string("data: tick\n\n");
                                    });
  EXPECT_EQ(reached, 1030u);
  for (size_t i = 0; i < streams.size(); i += 103) {
    std::string got;
    auto until = Clock::now() + 60s;
    while (got.find("data: tick") == std::string::npos && Clock::now() < until) got += streams[i]->readSome(200ms);
    EXPECT_NE(got.find("data: tick"), std::string::npos) << "stream " << i;
  }
  EXPECT_EQ(renders->load(), 1);
  // The idle ones still work.
  idle[0]->send("GET /api/brand HTTP/1.1\r\nHost: x\r\n\r\n");
  auto again = idle[0]->read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // Beside a thousand streams, with a status pass under way all the time,
  // a stream that leaves is noticed within a tick of its lone baseline,
  // and a new one joins.
  {
    std::atomic<bool> stop{false};
    std::thread passes([&] {
      while (!stop) {
        b.events.publish([](const httpd::Request&) { return std::string(); },
                         [](const std::string&) { return std::string("data: pass\n\n"); });
        std::this_thread::sleep_for(10ms);  // a busy status loop's pace
      }
    });
    auto left = Clock::now();
    streams[500].reset();
    bool noticed = waitUntil([&] { return b.events.clients() == 1029; }, 20s);
    auto took = Clock::now() - left;
    RawConn late(b.port(), "127.0.0.1", addr(3, 2).c_str());
    bool joined = openStream(late);
    stop = true;
    passes.join();
    ASSERT_TRUE(noticed) << b.events.clients() << " streams after one of 1,030 left";
    EXPECT_LE(took, alone + 1s) << "noticed after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                << " ms, alone after "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(alone).count() << " ms";
    EXPECT_TRUE(joined) << "a stream opened beside a thousand got no first event";
  }
  // Leaving ends the streams.
  streams.clear();
  EXPECT_TRUE(waitUntil([&] { return b.server->openStreams() == 0; }, 10s)) << b.server->openStreams();
}

// A client that stops reading a download, a streamed answer or an event
// stream is dropped once it has taken no bytes for the write deadline; the
// server goes on.
TEST(Deadlines, ClientsThatStopReadingAreDropped) {
  httpd::ServerOptions o;
  o.writeStallTimeout = 500ms;
  Bench b(o, 256 << 20);
  {
    RawConn c(b.port(), "127.0.0.1", nullptr, 4096);
    c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(waitUntil([&] { return b.server->openConnections() == 0; }, 20s))
        << "the stalled download is still open";
    RawConn d(b.port(), "127.0.0.1", nullptr, 4096);
    d.send("GET /push HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(waitUntil([&] { return b.pushEnded.load(); }, 20s)) << "the streaming handler still writes";
  }
  {
    RawConn reader(b.port());
    ASSERT_TRUE(openStream(reader));
    RawConn stalled(b.port(), "127.0.0.1", nullptr, 4096);
    ASSERT_TRUE(openStream(stalled));
    std::string big(1 << 20, 'e');
    std::atomic<bool> stop{false};
    std::thread drain([&] {
      while (!stop) reader.readSome(50ms);
    });
    // The stalled client's own connection must end (the server resets it;
    // an orderly close would show as its end of input): how the reader
    // fares under the flood depends on how fast this machine lets it read.
    auto ended = [fd = stalled.fd()] {
      pollfd p{fd, POLLRDHUP, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
    };
    bool dropped = waitUntil(
        [&] {
          b.events.publish([](const httpd::Request&) { return ""; }, [big](const std::string&) { return big; });
          return ended();
        },
        30s);
    stop = true;
    drain.join();
    EXPECT_TRUE(dropped) << "awaited the end of the stalled stream client's connection; it is still open ("
                         << b.events.clients() << " stream clients)";
  }
  auto a = request(b.port(), "GET", "/api/brand");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

// The write deadline counts from the last bytes taken, not from the start:
// a client that reads slowly but steadily gets the whole file even though
// the download lasts well beyond the deadline.
TEST(Deadlines, ASlowSteadyReaderKeepsItsDownload) {
  httpd::ServerOptions o;
  o.writeStallTimeout = 1s;
  const size_t size = 24 << 20;
  Bench b(o, static_cast<off_t>(size));
  RawConn c(b.port(), "127.0.0.1", nullptr, 4096);
  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head;
  size_t body = 0, sincePause = 0;
  char buf[65536];
  while (body < size) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    size_t got = static_cast<size_t>(n);
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(buf, got);
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      got = head.size() - end - 4;
    }
    body += got;
    sincePause += got;
    if (sincePause >= (1u << 20)) {  // 24 pauses: the download outlasts the deadline
      std::this_thread::sleep_for(100ms);
      sincePause = 0;
    }
  }
  EXPECT_EQ(body, size) << "the slow download was cut off; head: " << head.substr(0, head.find("\r\n"));
}

TEST(Limits, PerAddressConnectionsAndStreams) {
  httpd::ServerOptions o;
  o.maxConnectionsPerAddress = 4;
  o.maxStreamsPerAddress = 2;
  Bench b(o);
  // At its cap with idle keep-alives, an address's newcomer (perhaps the
  // owner's) is answered: the one idle longest gives way.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConn>(b.port(), "127.0.0.1", "127.0.3.4"));
    idle.back()->send("GET /api/brand HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(idle.back()->read());
    // Idle on the server before the next one is: idle longest in turn.
    ASSERT_TRUE(waitUntil([&] { return b.server->idleConnections() == static_cast<size_t>(i + 1); }, 60s))
        << "keep-alive connection " << i << " not idle on the server";
  }
  RawConn fifth(b.port(), "127.0.0.1", "127.0.3.4");
  fifth.send("GET /api/brand HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answered = fifth.read();
  ASSERT_TRUE(answered) << "a newcomer at its address's cap of idle connections was not answered";
  EXPECT_EQ(answered->status, 200);
  EXPECT_TRUE(idle[0]->closedWithin(5s)) << "the one idle longest stayed";
  // At its cap with every connection making progress (an answer being
  // written), the fifth is closed at once, twice: counted, not written
  // one by one (the tally is written once a minute, and as the server
  // stops).
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConn>(b.port(), "127.0.0.1", "127.0.3.1"));
    held.back()->send("GET /push HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return b.pushing.load() == i + 1; }, 60s)) << "answer " << i << " not begun";
  }
  for (int i = 0; i < 2; ++i) {
    RawConn refused(b.port(), "127.0.0.1", "127.0.3.1");
    refused.send("GET /api/brand HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(refused.read(false, 5s)) << "a fifth connection was answered";
  }
  EXPECT_EQ(b.log->count("127.0.3.1"), 0u) << "a refusal was written at once";
  // Another device is served.
  RawConn other(b.port(), "127.0.0.1", "127.0.3.2");
  other.send("GET /api/brand HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = other.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // Two event streams per address; the third is refused with 429.
  RawConn s1(b.port(), "127.0.0.1", "127.0.3.3"), s2(b.port(), "127.0.0.1", "127.0.3.3");
  ASSERT_TRUE(openStream(s1));
  ASSERT_TRUE(openStream(s2));
  RawConn s3(b.port(), "127.0.0.1", "127.0.3.3");
  s3.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = s3.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->header("x-frame-options"), "DENY");
  b.server->stop();
  EXPECT_EQ(b.log->count("http: refused"), 1u);
  EXPECT_EQ(b.log->count("127.0.3.1 (2)"), 1u) << "the refused address is not named with its count";
}

TEST(Limits, AFullServerDropsItsOldestIdleConnection) {
  httpd::ServerOptions o;
  o.maxConnections = 3;
  Bench b(o);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawConn>(b.port()));
    idle.back()->send("GET /api/brand HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(idle.back()->read());
    // In this order: the first is the oldest idle one.
    ASSERT_TRUE(waitUntil([&] { return b.server->idleConnections() == idle.size(); }, 5s))
        << "connection " << i << " did not turn idle";
  }
  auto a = request(b.port(), "GET", "/api/brand");
  ASSERT_TRUE(a) << "a new connection was not served while idle ones held every slot";
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(idle[0]->closedWithin(60s)) << "the oldest idle connection stayed";
  idle[2]->send("GET /api/brand HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(idle[2]->read()) << "a newer idle connection was dropped";
}

// Requests framed more than one way, or badly, answer 400 and close.
TEST(Framing, AmbiguousOrBadFramingIs400AndClose) {
  Bench b;
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"xchunked with a length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"chunked, gzip", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400},
      {"chunked with a length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400},
      {"two Host headers", "GET /api/brand HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"bad chunk size, body read", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       400},
      {"bad chunk size, body unread",
       "POST /api/brand HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400},
      {"request line over the limit", "GET /" + std::string(17000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"folded header line", "GET /api/brand HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n b\r\n\r\n", 400},
      {"folded with a tab", "GET /api/brand HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n\tb\r\n\r\n", 400},
      {"a length listed twice", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nhello", 400},
      {"a length given twice", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       400},
  };
  for (const auto& c : cases) {
    RawConn conn(b.port());
    conn.send(c.request);
    auto a = conn.read();
    ASSERT_TRUE(a) << c.name << ": no answer";
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_EQ(a->header("x-frame-options"), "DENY") << c.name;
    EXPECT_TRUE(conn.closedWithin(60s)) << c.name << ": not closed";
  }
  // Sound chunked bodies and 100-continue still work, on one connection.
  RawConn conn(b.port());
  conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  auto a = conn.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "hello");
  conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  auto cont = conn.read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  conn.send("abc");
  auto done = conn.read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, "abc");
}

// The layer's own redirects never name another host and carry no raw
// control or non-path bytes.
TEST(Redirects, TargetsStayOnThisHostAndAreEncoded) {
  Bench b;
  b.router.handle("/sub/", [](httpd::Request&, httpd::Response& s) { s.write("sub"); });
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/%2F%5Cevil.com", "/%5Cevil.com"},
      {"/a%00b/.", "/a%00b"},
      {"//evil.com/", "/evil.com/"},
      {"/%2F/evil.com/.", "/evil.com"},
      {"/%5C%5Cevil.com/.", "/%5C%5Cevil.com"},
      {"/a%20b%0d%0aSet-Cookie:x/.", "/a%20b%0D%0ASet-Cookie:x"},
      {"/x/../a%25b/.?q=%41&r=<", "/a%25b?q=%41&r=%3C"},
      {"/sub", "/sub/"},
  };
  for (const auto& c : cases) {
    auto a = request(b.port(), "GET", c.target);
    ASSERT_TRUE(a) << c.target;
    EXPECT_EQ(a->status, 301) << c.target;
    std::string loc = a->header("location");
    EXPECT_EQ(loc, c.location) << c.target;
    EXPECT_NE(loc.rfind("//", 0), 0u) << c.target;
    EXPECT_NE(loc.rfind("/\\", 0), 0u) << c.target;
  }
  EXPECT_EQ(httpd::safeLocation("//evil.com"), "/%2Fevil.com");
  EXPECT_EQ(httpd::safeLocation("/\\evil.com"), "/%5Cevil.com");
}

TEST(Handlers, HaveADeepStack) {
  Bench b;
  auto a = request(b.port(), "GET", "/deep");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "0");
}

// Handlers that hold their loop thread for a long time (streaming to
// clients that do not read) do not starve the connections that share the
// loop: the loop gets more threads, and they leave once it is free again.
TEST(Handlers, HeldHandlersDoNotStarveTheirLoop) {
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
    return n;
  };
  Bench b;
  ASSERT_TRUE(request(b.port(), "GET", "/api/brand"));  // the server's threads are up
  size_t before = threads();
  std::vector<std::unique_ptr<RawConn>> held;
  const int n = 40;  // well beyond one per loop
  for (int i = 0; i < n; ++i) {
    held.push_back(std::make_unique<RawConn>(b.port(), "127.0.0.1", nullptr, 4096));
    held.back()->send("GET /push HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  EXPECT_TRUE(waitUntil([&] { return b.pushing.load() == n; }, 20s)) << b.pushing.load() << " of " << n << " streaming";
  // The held handlers push until their clients leave: an answer at all
  // means the new request did not wait for a held loop.
  auto a = request(b.port(), "GET", "/api/brand");
  ASSERT_TRUE(a) << "a new request waited for a held loop";
  EXPECT_EQ(a->status, 200);
  held.clear();
  EXPECT_TRUE(waitUntil([&] { return b.pushesEnded.load() == n; }, 60s)) << b.pushesEnded.load() << " of " << n << " ended";
  EXPECT_TRUE(waitUntil([&] { return threads() <= before; }, 20s))
      << threads() << " threads after the held handlers ended, " << before << " before";
}

// A HEAD answer carries no body, whether the handler answers at once,
// flushes its answer in pieces or joins an event stream: the next answer
// read on the connection is the next request's.
TEST(Head, NeverCarriesABody) {
  Bench b;
  b.router.handle("/pieces", [](httpd::Request&, httpd::Response& s) {
    s.write("one");
    s.flush();
    s.write("two");
    s.flush();
  });
  for (const char* target : {"/api/brand", "/pieces", "/events?who=h"}) {
    RawConn c(b.port());
    c.send(std::string("HEAD ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto h = c.read(true);
    ASSERT_TRUE(h) << target << ": no answer";
    EXPECT_EQ(h->status, 200) << target;
    // An event published now must not reach the HEAD's client.
    b.events.publish([](const httpd::Request&) { return std::string(); },
                     [](const std::string&) { return std::string("data: late\n\n"); });
    c.send("GET /api/brand HTTP/1.1\r\nHost: x\r\n\r\n");
    auto next = c.read();
    ASSERT_TRUE(next) << target << ": no answer to the request after the HEAD";
    EXPECT_EQ(next->status, 200) << target;
    EXPECT_EQ(next->body, "{\"brand\":\"x\"}\n") << target;
  }
  EXPECT_EQ(b.server->openStreams(), 0u);
}

namespace {
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}
}  // namespace

// A refusal decided on the header leaves at once with "Connection: close",
// before the body it does not read; a body a handler wants is read by the
// loop, so clients that never send it hold no thread, and one that stalls
// ends its connection; a body that keeps moving is read whole.
TEST(Bodies, RefusalsLeaveAtOnceAndUnsentBodiesHoldNoThread) {
  httpd::ServerOptions o;
  o.readStallTimeout = 1500ms;
  Bench b(o);
  httpd::Route guarded([](httpd::Request&, httpd::Response& s) { s.write("let in"); });
  guarded.gatedBy([](httpd::Request&, httpd::Response& s) {
    httpd::httpError(s, 401, "authentication required");
    return false;
  });
  b.router.handle("/guarded", guarded);
  struct Case {
    std::string name, request;
    int status;
  } refusals[] = {
      {"large body announced", "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{", 401},
      {"small body announced", "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{", 401},
      {"chunked body begun", "POST /guarded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{", 401},
      {"body past the route's cap", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{", 413},
  };
  for (const auto& c : refusals) {
    RawConn conn(b.port());
    conn.send(c.request);
    auto a = conn.read(false, 60s);
    ASSERT_TRUE(a) << c.name << ": no answer while the body was held";
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_EQ(a->header("connection"), "close") << c.name;
    EXPECT_TRUE(conn.closedWithin(60s)) << c.name << ": not closed";
  }

  ASSERT_TRUE(request(b.port(), "GET", "/api/brand"));  // the server's threads are up
  size_t before = threadCount();
  std::vector<std::unique_ptr<RawConn>> held;
  const size_t n = 300;
  for (size_t i = 0; i < n; ++i) {
    held.push_back(std::make_unique<RawConn>(b.port(), "127.0.0.1", addr(7, static_cast<int>(i % 4 + 1)).c_str()));
    held.back()->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n{");
  }
  EXPECT_TRUE(waitUntil([&] { return b.server->openConnections() >= n; }, 60s))
      << b.server->openConnections() << " of " << n << " connections open";
  auto a = request(b.port(), "GET", "/api/brand");
  ASSERT_TRUE(a) << "no answer while bodies were held";
  EXPECT_EQ(a->status, 200);
  EXPECT_LE(threadCount(), before + 8) << "threads while " << n << " bodies were held, " << before << " before";
  // Each held body stalls and its connection ends, unanswered.
  for (auto& c : held) EXPECT_TRUE(c->closedWithin(60s)) << "a stalled body kept its connection";
  held.clear();

  // A body that keeps moving, slower than the stall time in all, is read.
  RawConn slow(b.port());
  slow.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nab");
  for (const char* part : {"cd", "ef"}) {
    std::this_thread::sleep_for(1s);
    slow.send(part);
  }
  auto whole = slow.read(false, 60s);
  ASSERT_TRUE(whole) << "no answer to a body that kept moving";
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "abcdef");
}

// A client still sending a refused body, with pauses as over a slow link,
// gets to its end and reads the refusal: the closing connection reads on
// while the client keeps sending, instead of resetting it with data unread.
TEST(Bodies, AClientStillSendingARefusedBodyReadsTheRefusal) {
  Bench b;
  httpd::Route guarded([](httpd::Request&, httpd::Response& s) { s.write("let in"); });
  guarded.gatedBy([](httpd::Request&, httpd::Response& s) {
    httpd::httpError(s, 401, "authentication required");
    return false;
  });
  b.router.handle("/guarded", guarded);
  const std::string piece(64 * 1024, 'x');
  RawConn conn(b.port());
  ASSERT_TRUE(conn.send("POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(5 * piece.size()) +
                        "\r\n\r\n" + piece));
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(900ms);
    EXPECT_TRUE(conn.send(piece)) << "piece " << i + 1 << " of the body was refused by a reset";
  }
  auto a = conn.read(false, 60s);
  ASSERT_TRUE(a) << "the refusal was lost";
  EXPECT_EQ(a->status, 401);
  EXPECT_EQ(a->body, "authentication required\n");
  EXPECT_TRUE(conn.closedWithin(60s)) << "the connection stayed open after the body";
}

namespace {

// A server whose routes count their gates' and handlers' runs; requests
// with "X-Owner: yes" show the owner's session.
struct Counted {
  httpd::Router router;
  std::unique_ptr<httpd::Server> server;
  std::atomic<int> gates{0}, handlers{0};
  std::mutex mu;
  std::vector<httpd::Reply> replies;
  std::vector<std::function<void()>> fills;  // of /laterecho
  std::shared_ptr<Captured> log = std::make_shared<Captured>();

  explicit Counted(httpd::ServerOptions opts = {}) {
    httpd::Route echo([this](httpd::Request& q, httpd::Response& s) {
      handlers++;
      auto b = q.readAll(1 << 20);
      if (!b) return httpd::httpError(s, 413, b.error().message());
      s.write(*b);
    });
    echo.takesBody(1 << 20).gatedBy([this](httpd::Request&, httpd::Response&) {
      gates++;
      return true;
    });
    router.handle("/echo", echo);
    router.handle("/later", [this](httpd::Request&, httpd::Response&) {
      return httpd::Later([this](httpd::Reply r) {
        std::lock_guard l(mu);
        replies.push_back(std::move(r));
      });
    });
    // The answer, filled in later, echoes the body.
    httpd::Route laterEcho([this](httpd::Request& q, httpd::Response&) {
      return httpd::Later([this, &q](httpd::Reply r) {
        std::lock_guard l(mu);
        size_t i = replies.size();
        replies.push_back(std::move(r));
        fills.push_back([this, i, &q] {
          send(i, [&q](httpd::Response& s) {
            auto b = q.readAll(1 << 20);
            s.write(b ? *b : "lost: " + b.error().message());
          });
        });
      });
    });
    router.handle("/laterecho", laterEcho.takesBody(1 << 20));
    // The Reply goes unsent.
    router.handle("/dropped", [](httpd::Request&, httpd::Response&) { return httpd::Later([](httpd::Reply) {}); });
    opts.isOwner = [](const httpd::Request& q) {
      return q.header("X-Owner") == "yes" || q.cookie("session").value_or("") == "owner";
    };
    auto logs = log;
    opts.log = [logs](std::string_view m) {
      std::lock_guard l(logs->mu);
      logs->lines.emplace_back(m);
    };
    server = std::make_unique<httpd::Server>(router, opts);
    EXPECT_TRUE(server->listen("127.0.0.1:0").ok());
    server->start();
  }
  int port() const { return server->port(); }
  size_t waiting() {
    std::lock_guard l(mu);
    return replies.size();
  }
  // holdWaits opens n connections from `from`, each waiting for a deferred
  // answer, into out; each is in when its handler has deferred.
  void holdWaits(const char* from, int n, std::vector<std::unique_ptr<RawConn>>& out) {
    size_t before = waiting();
    for (int i = 0; i < n; i++) {
      out.push_back(std::make_unique<RawConn>(port(), "127.0.0.1", from));
      out.back()->send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(waitUntil([&] { return waiting() == before + static_cast<size_t>(i + 1); }, 60s)) << "wait " << i;
    }
  }
  // send spends the i-th Reply.
  void send(size_t i, std::function<void(httpd::Response&)> fill) {
    httpd::Reply r;
    {
      std::lock_guard l(mu);
      r = std::move(replies.at(i));
    }
    std::move(r).send(std::move(fill));
  }
  bool gone(size_t i) {
    std::lock_guard l(mu);
    return replies.at(i).clientGone();
  }
  std::function<void()> fill(size_t i) {
    std::lock_guard l(mu);
    return fills.at(i);
  }
};

std::string post(const std::string& path, size_t length, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

}  // namespace

// A body that follows its header by a while: the gates run once on the
// header, the handler once on the whole body.
TEST(Bodies, ALateBodyRunsGatesAndHandlerOnce) {
  Counted c;
  RawConn conn(c.port());
  conn.send(post("/echo", 10) + "01234");
  ASSERT_TRUE(waitUntil([&] { return c.gates.load() == 1; }, 60s)) << "the gate did not run on the header";
  EXPECT_EQ(c.handlers.load(), 0) << "the handler ran before its body was in";
  conn.send("56789");
  auto a = conn.read();
  ASSERT_TRUE(a) << "no answer once the body was whole";
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "0123456789");
  EXPECT_EQ(c.gates.load(), 1);
  EXPECT_EQ(c.handlers.load(), 1);

  // Chunked, in pieces, on the same connection.
  conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
  ASSERT_TRUE(waitUntil([&] { return c.gates.load() == 2; }, 60s));
  conn.send("2\r\nde\r\n0\r\n\r\n");
  a = conn.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "abcde");
  EXPECT_EQ(c.handlers.load(), 2);
}

// What strangers hold is counted per address and in total: a body that
// would pass its address's share makes that address's largest holder give
// way (here the older body), one that would pass the total the largest
// holder of all; the owner's body counts against neither, and what a
// connection held comes back when it ends.
TEST(Account, StrangersGiveWayByWhatTheyHold) {
  {
    httpd::ServerOptions o;
    o.strangerShare = 100 * 1024;
    Counted c(o);
    RawConn probe(c.port(), "127.0.0.1", "127.0.4.9");
    ASSERT_TRUE(waitUntil([&] { return c.server->strangerBytesHeld() > 0; }, 60s)) << "a connection counted nothing";
    probe.close();
    ASSERT_TRUE(waitUntil([&] { return c.server->strangerBytesHeld() == 0; }, 60s))
        << c.server->strangerBytesHeld() << " bytes still held after the client left";

    // One address: an older, larger body, then a newer one that passes the share.
    RawConn older(c.port(), "127.0.0.1", "127.0.4.1");
    older.send(post("/echo", 200000) + std::string(40000, 'a'));
    ASSERT_TRUE(waitUntil([&] { return c.server->strangerBytesHeld() >= 40000; }, 60s))
        << c.server->strangerBytesHeld() << " bytes held";
    RawConn newer(c.port(), "127.0.0.1", "127.0.4.1");
    newer.send(post("/echo", 40000) + std::string(40000, 'b'));
    auto a = newer.read();
    ASSERT_TRUE(a) << "the newer body was not answered";
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body.size(), 40000u);
    EXPECT_TRUE(older.closedWithin(60s)) << "the larger holder of the address stayed";
  }
  // Two addresses: the larger holder gives way to a body that passes the
  // total; the owner's body counts against nothing.
  httpd::ServerOptions o;
  o.strangerTotal = 200 * 1024;
  Counted c(o);
  RawConn big(c.port(), "127.0.0.1", "127.0.4.2");
  big.send(post("/echo", 200000) + std::string(120000, 'c'));
  ASSERT_TRUE(waitUntil([&] { return c.server->strangerBytesHeld() >= 120000; }, 60s))
      << c.server->strangerBytesHeld() << " bytes held";
  RawConn small(c.port(), "127.0.0.1", "127.0.4.3");
  small.send(post("/echo", 60000) + std::string(60000, 'd'));
  auto a = small.read();
  ASSERT_TRUE(a) << "the body that passed the total was not answered";
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(big.closedWithin(60s)) << "the largest holder stayed";
  RawConn owner(c.port(), "127.0.0.1", "127.0.4.3");
  owner.send(post("/echo", 300000, "X-Owner: yes\r\n") + std::string(300000, 'o'));
  a = owner.read();
  ASSERT_TRUE(a) << "the owner's body was not read";
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body.size(), 300000u);
}

// A body past its route's cap is answered 413 by the server with the
// route's sentence, declared or sent, and the handler never runs; a
// stranger's GET takes no body at all.
TEST(Bodies, PastTheCapIs413WithoutTheHandler) {
  Counted c;
  struct Case {
    std::string name, request;
  } cases[] = {
      {"declared", post("/echo", (1 << 20) + 1) + "x"},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
                      std::string((1 << 20) + 1, 'y')},
      {"a stranger's GET", "GET /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawConn conn(c.port());
    conn.send(k.request);
    auto a = conn.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->body, std::string(httpd::kBodyTooLarge) + "\n");
    EXPECT_EQ(a->header("connection"), "close");
  }
  EXPECT_EQ(c.handlers.load(), 0);
  // The owner's GET may carry a body.
  auto a = request(c.port(), "GET", "/echo", "X-Owner: yes\r\n", "hello");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "hello");
}

// A header with more fields than allowed is refused before the parser
// keeps them.
TEST(Limits, TooManyHeaderFieldsIs431) {
  httpd::ServerOptions o;
  o.maxHeaderFields = 20;
  Counted c(o);
  auto withFields = [](int n) {
    std::string h = "GET /echo HTTP/1.1\r\nHost: x\r\n";
    for (int i = 1; i < n; i++) h += "x" + std::to_string(i) + ": 1\r\n";
    return h + "\r\n";
  };
  RawConn ok(c.port());
  ok.send(withFields(20));
  auto a = ok.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  RawConn over(c.port());
  over.send(withFields(21));
  a = over.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 431);
  EXPECT_EQ(c.handlers.load(), 1);
}

// An address (a /64) at its cap: with POST headers whose body never
// begins, and with every connection waiting for a deferred answer, the
// owner's newcomer from it (its session in its first segment) is answered;
// a stranger's takes the place of a header whose body never began, and
// finds none among the waits.
TEST(Limits, TheOwnerIsKnownAtTheDoor) {
  httpd::ServerOptions o;
  o.maxConnectionsPerAddress = 6;
  Counted c(o);
  auto ownerAsks = [&](const char* from) {
    RawConn owner(c.port(), "127.0.0.1", from);
    owner.send("GET /echo HTTP/1.1\r\nHost: x\r\nCookie: theme=dark; session=owner\r\n\r\n");
    auto a = owner.read();
    return a && a->status == 200;
  };
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int i = 0; i < 6; i++) {
    crowd.push_back(std::make_unique<RawConn>(c.port(), "127.0.0.1", "127.0.5.1"));
    crowd.back()->send(post("/echo", 100));
    ASSERT_TRUE(waitUntil([&] { return c.gates.load() == i + 1; }, 60s)) << "POST header " << i << " not read";
  }
  EXPECT_TRUE(ownerAsks("127.0.5.1")) << "the owner's newcomer was not answered among body-never headers";
  RawConn stranger(c.port(), "127.0.0.1", "127.0.5.1");
  stranger.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = stranger.read();
  ASSERT_TRUE(a) << "a body that never began kept its place from a stranger's newcomer";
  EXPECT_EQ(a->status, 200);
  std::vector<std::unique_ptr<RawConn>> waits;
  ASSERT_NO_FATAL_FAILURE(c.holdWaits("127.0.5.2", 6, waits));
  EXPECT_TRUE(ownerAsks("127.0.5.2")) << "the owner's newcomer was not answered among waits";
  {
    // A browser's header longer than one segment, its cookie line cut by
    // the segment's end: the whole pairs before the cut show the session.
    RawConn owner(c.port(), "127.0.0.1", "127.0.5.2");
    owner.send("GET /echo HTTP/1.1\r\nHost: x\r\nCookie: session=owner; theme=da");
    std::this_thread::sleep_for(20ms);  // the second segment, as a browser sends it
    owner.send("rk\r\n\r\n");
    auto a = owner.read();
    EXPECT_TRUE(a && a->status == 200) << "the owner's newcomer with its header in two segments was not answered among waits";
  }
  RawConn refused(c.port(), "127.0.0.1", "127.0.5.2");
  refused.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(refused.read(false, 5s)) << "a wait gave way to a stranger's newcomer";
}

// Every place held by waits and the door full of strangers' headers
// (whole ones, or ones that never complete): the owner's newcomer whose
// session is in its header's second segment is answered, from where its
// session was seen before (looked at until its header is whole, whatever
// the door holds) and from a new address (it takes the door's place of
// one whose whole header came, or of one from a share turned away of
// late).
TEST(Limits, TheDoorKeepsRoomForAHeaderStillComing) {
  struct Case {
    bool whole, seen;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (auto k : cases) {
    SCOPED_TRACE(std::string(k.whole ? "whole headers" : "part-headers") + " at the door, the owner's address " +
                 (k.seen ? "seen before" : "new"));
    httpd::ServerOptions o;
    o.maxConnections = 4;
    Counted c(o);
    auto ownerSplit = [&] {
      RawConn owner(c.port(), "127.0.0.1", "127.0.6.3");
      owner.send("GET /echo HTTP/1.1\r\nHost: x\r\n");
      std::this_thread::sleep_for(20ms);  // the second segment, as a browser sends it
      owner.send("Cookie: session=owner\r\n\r\n");
      auto a = owner.read();
      return a && a->status == 200;
    };
    if (k.seen) {
      ASSERT_TRUE(ownerSplit()) << "the owner's request on a quiet server";
    }
    std::vector<std::unique_ptr<RawConn>> waits, door;
    ASSERT_NO_FATAL_FAILURE(c.holdWaits("127.0.6.1", 4, waits));
    // The door holds 64. From a new address, one more is refused (its
    // share turned away of late from then).
    int crowd = k.seen ? 64 : 65;
    for (int i = 0; i < crowd; i++) {
      door.push_back(std::make_unique<RawConn>(c.port(), "127.0.0.1", "127.0.6.2"));
      door.back()->send(k.whole ? "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n" : "GET /echo HTTP/1.1\r\nHost: x\r\n");
    }
    // Refusals are written as a summary now and then: the refused one is
    // seen from its own end.
    size_t refused = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
          refused = 0;
          for (auto& d : door) refused += d->closedWithin(2ms);
          return c.server->waitingAtDoor() == 64 && refused == crowd - 64u;
        },
        60s))
        << "awaited a full door; " << c.server->waitingAtDoor() << " wait there, " << refused << " refused";
    EXPECT_TRUE(ownerSplit()) << "the owner's newcomer was refused at the door";
  }
}

// A browser whose address was turned away once (a request of it refused at
// a full door) is not kept out while a crowd of part-headers keeps the door
// full: its next newcomer, one whole request in its first segment, takes
// the door's place of one whose header is still coming from a share turned
// away of late, and is answered once there is room.
TEST(Limits, ABrowserTurnedAwayOnceIsNotKeptOut) {
  httpd::ServerOptions o;
  o.maxConnections = 4;
  Counted c(o);
  std::vector<std::unique_ptr<RawConn>> waits, door;
  ASSERT_NO_FATAL_FAILURE(c.holdWaits("127.0.6.1", 4, waits));
  for (int i = 0; i < 65; i++) {
    door.push_back(std::make_unique<RawConn>(c.port(), "127.0.0.1", "127.0.6.2"));
    door.back()->send("GET /echo HTTP/1.1\r\nHost: x\r\n");
  }
  auto refused = [&] {
    size_t n = 0;
    for (auto& d : door) n += d->closedWithin(0ms);  // one look each
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return c.server->waitingAtDoor() == 64 && refused() == 1; }, 60s))
      << "awaited a full door and one refused; " << c.server->waitingAtDoor() << " wait there, " << refused()
      << " refused";
  // One of the browser's requests is refused: a header whose body never
  // came, at a full door whose crowd came less than a second ago. Once the
  // crowd has waited a second the door takes newcomers in its place, and
  // nothing here can be judged.
  RawConn first(c.port(), "127.0.0.1", "127.0.6.4");
  first.send(post("/echo", 100));
  ASSERT_TRUE(waitUntil([&] { return first.closedWithin(0ms) || refused() > 1; }, 60s))
      << "awaited the browser's first request refused, or one of the door's crowd in its place";
  if (refused() > 1)
    GTEST_SKIP() << "the browser's first request took a place at the door (the crowd had waited a second, or nothing "
                    "of the request had come when it was taken from the kernel)";
  RawConn browser(c.port(), "127.0.0.1", "127.0.6.4");
  browser.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  bool browserRefused = false;
  ASSERT_TRUE(waitUntil([&] { return (browserRefused = browser.closedWithin(0ms)) || refused() > 1; }, 60s))
      << "awaited the browser's newcomer refused, or one of the door's crowd in its place";
  ASSERT_FALSE(browserRefused) << "the browser's whole request was refused at the door";
  // Room: the crowd leaves and the waits are answered.
  door.clear();
  for (size_t i = 0; i < 4; i++) c.send(i, [](httpd::Response& r) { r.write("done"); });
  auto a = browser.read();
  ASSERT_TRUE(a) << "the browser's request at the door was not answered";
  EXPECT_EQ(a->status, 200);
}

// A browser the owner signed in from (its device cookie known) is let past
// the strangers' account for its sign-in only: its connection's next
// request that is not the sign-in counts as a stranger's, and of many
// sign-ins with that cookie from one address only a few are let past, so
// the address holds no more than its cap.
TEST(Limits, ARememberedBrowserIsHelpedOnlyForItsSignIn) {
  httpd::ServerOptions o;
  o.isRemembered = [](const httpd::Request& q) { return q.path == "/echo" && q.cookie("device") == "known"; };
  Counted c(o);
  const std::string signIn = post("/echo", 2, "Cookie: device=known\r\n");
  RawConn known(c.port(), "127.0.0.1", "127.0.7.1");
  known.send(signIn + "{}");
  auto a = known.read();
  ASSERT_TRUE(a && a->status == 200) << "the sign-in was not answered";
  ASSERT_TRUE(waitUntil([&] { return c.server->idleConnections() == 1; }, 60s)) << "awaited the keep-alive idle";
  EXPECT_EQ(c.server->strangerBytesHeld(), 0u) << "the remembered browser's connection counted as a stranger's";
  known.send("GET /later HTTP/1.1\r\nHost: x\r\nCookie: device=known\r\n\r\n");
  ASSERT_TRUE(waitUntil([&] { return c.waiting() == 1; }, 60s)) << "awaited the deferred request";
  EXPECT_GT(c.server->strangerBytesHeld(), 0u) << "a request other than the sign-in stayed outside the account";

  // 300 sign-ins whose body never comes, with the device cookie, from one
  // address: it holds at most its cap, all but a few of them strangers.
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int i = 0; i < 300; i++) {
    crowd.push_back(std::make_unique<RawConn>(c.port(), "127.0.0.1", "127.0.7.2"));
    crowd.back()->send(signIn);
  }
  size_t held = 0;
  bool under = waitUntil(
      [&] {
        held = 0;
        for (auto& k : crowd) held += !k->closedWithin(2ms);
        return held <= 256;
      },
      60s);
  EXPECT_TRUE(under) << held << " sign-ins with the device cookie held from one address";
  EXPECT_GE(c.server->strangerBytesHeld(), (held - 4) * httpd::kPlaceCost)
      << "more than a few remembered sign-ins were let past the strangers' account";
}

namespace {

// in6Request is the kernel's request to give an interface an IPv6 address.
struct In6Request {
  in6_addr addr;
  uint32_t prefixLength;
  int ifindex;
};

// ownNetwork moves this (single-threaded) process into a network of its
// own whose loopback is up and holds the given link-local addresses; the
// reason when it cannot.
std::string ownNetwork(const std::vector<const char*>& linkLocal) {
  if (::unshare(CLONE_NEWNET) != 0) {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("no network of its own: ") + strerror(errno);
    auto put = [](const char* path, const std::string& text) {
      int fd = ::open(path, O_WRONLY);
      bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    put("/proc/self/setgroups", "deny");
    if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "no network of its own: the user map was refused";
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  if (!up) return std::string("loopback not up: ") + strerror(errno);
  int fd6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (const char* a : linkLocal) {
    In6Request r{};
    ::inet_pton(AF_INET6, a, &r.addr);
    r.prefixLength = 64;
    r.ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (::ioctl(fd6, SIOCSIFADDR, &r) != 0) {
      ::close(fd6);
      return std::string("no address ") + a + ": " + strerror(errno);
    }
  }
  ::close(fd6);
  return "";
}

// linkLocalGet sends a GET from one link-local address of the loopback to
// another and answers its status (0: closed without an answer); the
// connection is kept in out.
int linkLocalGet(const char* from, const char* to, int port, const std::string& path, std::vector<int>& out,
                 bool wait = true) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  out.push_back(fd);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_scope_id = ::if_nametoindex("lo");
  ::inet_pton(AF_INET6, from, &a.sin6_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  ::inet_pton(AF_INET6, to, &a.sin6_addr);
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
  if (!wait) return 0;
  std::string got;
  char buf[512];
  while (got.find("\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return -2;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  return std::atoi(got.c_str() + 9);
}

}  // namespace

// A neighbour on the board's own network is a share of its own: one
// link-local address at its cap, every connection making progress, does
// not keep out another link-local address of the same /64. The server
// runs in a child process with a network of its own.
TEST(Limits, ALinkLocalNeighbourIsItsOwnShare) {
  int said[2];
  ASSERT_EQ(pipe(said), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(said[0]);
    auto tell = [&](const std::string& m) {
      if (::write(said[1], m.data(), m.size()) < 0) _exit(3);
      _exit(m.empty() ? 0 : 1);
    };
    std::string why = ownNetwork({"fe80::1", "fe80::2", "fe80::3"});
    if (!why.empty()) tell("skip: " + why);
    httpd::Router router;
    std::mutex mu;
    std::vector<httpd::Reply> replies;
    router.handle("/later", [&](httpd::Request&, httpd::Response&) {
      return httpd::Later([&](httpd::Reply r) {
        std::lock_guard l(mu);
        replies.push_back(std::move(r));
      });
    });
    router.handle("/brand", [](httpd::Request&, httpd::Response& s) { s.write("x"); });
    httpd::ServerOptions o;
    o.maxConnectionsPerAddress = 2;
    httpd::Server server(router, o);
    if (!server.listen(":0").ok()) tell("listen failed");
    server.start();
    std::vector<int> fds;
    for (int i = 0; i < 2; i++) linkLocalGet("fe80::2", "fe80::1", server.port(), "/later", fds, false);
    if (!waitUntil([&] { std::lock_guard l(mu); return replies.size() == 2; }, 60s)) tell("awaited two waits from fe80::2");
    int capped = linkLocalGet("fe80::2", "fe80::1", server.port(), "/brand", fds);
    int neighbour = linkLocalGet("fe80::3", "fe80::1", server.port(), "/brand", fds);
    for (int fd : fds) ::close(fd);
    {
      std::lock_guard l(mu);
      replies.clear();
    }
    server.stop();
    if (capped != 0) tell("a third connection of fe80::2, at its cap, was answered " + std::to_string(capped));
    if (neighbour != 200) tell("fe80::3 was answered " + std::to_string(neighbour) + " beside fe80::2 at its cap");
    tell("");
  }
  ::close(said[1]);
  std::string m;
  char buf[256];
  for (ssize_t n; (n = ::read(said[0], buf, sizeof buf)) > 0;) m.append(buf, static_cast<size_t>(n));
  ::close(said[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (m.rfind("skip: ", 0) == 0) GTEST_SKIP() << m;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && m.empty()) << m;
}

// With the table full, the connection that makes room is one that has not
// shown the owner's session: an idle one first, else the oldest (a body
// before the bare headers that came after it); the owner's own idle
// connection stays.
TEST(Limits, AFullTableDropsItsOldestNonOwnerConnection) {
  httpd::ServerOptions o;
  o.maxConnections = 6;
  o.minBodyRate = 0;  // a body that has begun makes progress however slow
  Counted c(o);
  RawConn owner(c.port());
  owner.send("GET /echo HTTP/1.1\r\nHost: x\r\nX-Owner: yes\r\n\r\n");
  ASSERT_TRUE(owner.read());
  std::vector<std::unique_ptr<RawConn>> others;
  for (int i = 0; i < 5; i++) {
    others.push_back(std::make_unique<RawConn>(c.port()));
    // Half of them send a body that never ends, half a header.
    others.back()->send(i % 2 == 0 ? post("/echo", 100) + "a" : "GET /echo HTTP/1.1\r\n");
    ASSERT_TRUE(waitUntil([&] { return c.server->openConnections() == static_cast<size_t>(i + 2); }, 60s));
  }
  // Each newcomer stays open, idle once answered, so the table stays full:
  // the first newcomer takes the place of the oldest still on its header
  // (a body has made progress), the second the first newcomer's.
  std::vector<std::unique_ptr<RawConn>> newcomers;
  for (int round = 0; round < 2; round++) {
    newcomers.push_back(std::make_unique<RawConn>(c.port()));
    newcomers.back()->send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    auto a = newcomers.back()->read();
    ASSERT_TRUE(a) << "a new connection found no room";
    EXPECT_EQ(a->status, 200);
    RawConn& gone = round == 0 ? *others[1] : *newcomers[0];
    EXPECT_TRUE(gone.closedWithin(5s)) << (round == 0 ? "the oldest header stayed" : "the idle newcomer stayed");
    if (round == 0) {
      ASSERT_TRUE(waitUntil([&] { return c.server->idleConnections() == 2; }, 60s));
    }
  }
  others[2]->send("a");  // the body goes on, within its rate
  EXPECT_FALSE(others[2]->closedWithin(100ms)) << "a body gave way while an idle stranger could";
  owner.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = owner.read();
  ASSERT_TRUE(a) << "the owner's idle connection made room";
  EXPECT_EQ(a->status, 200);
}

// A body from a client that has not shown the owner's session must keep a
// minimum rate after its grace; the owner's body may be as slow as it
// likes within the stall time.
TEST(Deadlines, AnonymousBodiesKeepAMinimumRate) {
  httpd::ServerOptions o;
  o.minBodyRate = 1000;
  o.bodyGrace = 300ms;
  o.readStallTimeout = 1s;
  Counted c(o);
  // A body that goes silent ends at the stall time: a stranger's however
  // far ahead of the rate it was, and the owner's.
  struct Silent {
    std::string name, extra;
    size_t sent;
  } silent[] = {
      {"a stranger's body 50 s ahead of the rate", "", 50000},
      {"the owner's body", "X-Owner: yes\r\n", 10},
  };
  for (const auto& s : silent) {
    RawConn conn(c.port());
    conn.send(post("/echo", 100000, s.extra) + std::string(s.sent, 'x'));
    EXPECT_TRUE(conn.closedWithin(20s)) << s.name << ": still open long past the stall time";
  }
  auto trickle = [&](RawConn& conn, const std::string& extra) {
    conn.send(post("/echo", 40, extra));
    auto start = Clock::now();
    for (int i = 0; i < 40; i++) {
      if (!conn.send("x")) return false;
      std::this_thread::sleep_for(50ms);
      if (Clock::now() - start > 60s) return false;
    }
    return true;
  };
  RawConn anon(c.port());
  trickle(anon, "");
  EXPECT_TRUE(anon.closedWithin(60s)) << "a body at 20 bytes/s kept its connection";
  RawConn owner(c.port());
  ASSERT_TRUE(trickle(owner, "X-Owner: yes\r\n"));
  auto a = owner.read();
  ASSERT_TRUE(a) << "the owner's slow body was dropped";
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, std::string(40, 'x'));
  EXPECT_EQ(c.handlers.load(), 1);
}

// A deferred answer: the connection waits for it holding no thread; a
// client that closed only its sending side gets it; one that closed its
// connection is seen to have gone, and the answer is dropped.
TEST(Deferred, HalfClosedClientsAreAnsweredGoneOnesDropped) {
  Counted c;
  ASSERT_TRUE(request(c.port(), "GET", "/echo"));  // the server's threads are up
  size_t before = threadCount();
  RawConn half(c.port());
  half.send("POST /later HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  ::shutdown(half.fd(), SHUT_WR);
  ASSERT_TRUE(waitUntil([&] { return c.waiting() == 1; }, 60s)) << "the handler did not run";
  {
    RawConn gone(c.port());
    gone.send("POST /later HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    ASSERT_TRUE(waitUntil([&] { return c.waiting() == 2; }, 60s));
  }
  EXPECT_TRUE(waitUntil([&] { return c.gone(1); }, 60s)) << "the closed client was not seen to go";
  EXPECT_LE(threadCount(), before + 2) << "threads wait on deferred answers";
  EXPECT_FALSE(c.gone(0)) << "the half-closed client counts as gone";
  // Wait a moment longer for a wrong verdict on the half-closed client:
  // the gone one's was reached already.
  c.send(1, [](httpd::Response& s) { s.write("nobody"); });
  EXPECT_FALSE(c.gone(0));
  c.send(0, [](httpd::Response& s) { s.write("answered"); });
  auto a = half.readFinal();
  ASSERT_TRUE(a) << "the half-closed client got no answer";
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "answered");
  EXPECT_TRUE(waitUntil([&] { return c.server->openConnections() == 0; }, 60s))
      << c.server->openConnections() << " connections still open";
}

// A connection closing after its answer gives way before any other
// stranger, however new: here before an older idle one.
TEST(Limits, AClosingConnectionGivesWayFirst) {
  httpd::ServerOptions o;
  o.maxConnections = 3;
  Counted c(o);
  RawConn idle(c.port());
  idle.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.read());
  ASSERT_TRUE(waitUntil([&] { return c.server->idleConnections() == 1; }, 60s));
  RawConn closing(c.port());
  closing.send("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(closing.read());  // answered; it lingers while its client keeps it open
  ASSERT_TRUE(waitUntil([&] { return c.server->closingConnections() == 1; }, 60s))
      << "awaited the answered connection closing after its acknowledged answer";
  RawConn third(c.port());
  third.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(third.read());
  auto a = request(c.port(), "GET", "/echo");
  ASSERT_TRUE(a) << "a new connection found no room";
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(closing.closedWithin(60s)) << "the closing connection stayed";
  idle.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(idle.read()) << "the idle connection gave way before the closing one";
}

// An answer is the client's only once the client has acknowledged it: a
// slow reader whose whole answer is with the kernel makes progress, it is
// neither closing nor idle, so a newcomer that fills the table finds
// another to give way, and the slow reader reads every byte (and, kept
// alive, its next answer).
TEST(Limits, AnAnswerIsGoneOnlyOnceTheClientHasIt) {
  const size_t size = 12 << 10;
  struct Case {
    const char* name;
    bool close;
  } cases[] = {{"Connection: close", true}, {"keep-alive", false}};
  for (const auto& c : cases) {
    httpd::ServerOptions o;
    o.maxConnections = 2;
    Bench b(o, size);
    RawConn slow(b.port(), "127.0.0.1", nullptr, 4096);
    slow.send(std::string("GET /big HTTP/1.1\r\nHost: x\r\n") + (c.close ? "Connection: close\r\n" : "") + "\r\n");
    ASSERT_TRUE(waitUntil([&] { return b.server->deliveringConnections() == 1; }, 60s))
        << c.name << ": the slow reader's answer is not all written";
    RawConn idle(b.port());
    idle.send("GET /api/brand HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(idle.read()) << c.name;
    ASSERT_TRUE(waitUntil([&] { return b.server->idleConnections() == 1; }, 60s)) << c.name;
    ASSERT_EQ(b.server->deliveringConnections(), 1u) << c.name << ": the slow reader's answer counts as taken";
    auto a = request(b.port(), "GET", "/api/brand");
    ASSERT_TRUE(a) << c.name << ": a newcomer found no room";
    EXPECT_EQ(a->status, 200) << c.name;
    EXPECT_TRUE(idle.closedWithin(60s)) << c.name << ": the idle connection did not give way";
    auto got = slow.read(false, 60s);
    ASSERT_TRUE(got) << c.name << ": the slow reader's answer was cut";
    EXPECT_EQ(got->body.size(), size) << c.name;
    if (c.close) continue;
    slow.send("GET /api/brand HTTP/1.1\r\nHost: x\r\n\r\n");
    auto next = slow.read();
    ASSERT_TRUE(next) << c.name << ": the slow reader's next request was not answered";
    EXPECT_EQ(next->status, 200);
  }
}

// A client that ends its sending side while its answer is with the kernel,
// then resets the connection, takes nothing more: what is queued is never
// acknowledged, and the connection is gone at once, not at the stall time.
TEST(Limits, AResetWhileDeliveringEndsTheConnection) {
  httpd::ServerOptions o;
  o.writeStallTimeout = 600s;
  Bench b(o, 12 << 10);
  RawConn slow(b.port(), "127.0.0.1", nullptr, 4096);
  slow.send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(waitUntil([&] { return b.server->deliveringConnections() == 1; }, 60s))
      << "the slow reader's answer is not all written";
  ::shutdown(slow.fd(), SHUT_WR);
  linger reset{1, 0};
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  slow.close();
  EXPECT_TRUE(waitUntil([&] { return b.server->openConnections() == 0; }, 60s))
      << b.server->openConnections() << " connections open after the client's reset";
  EXPECT_EQ(b.server->deliveringConnections(), 0u);
}

// Requests behind a deferred answer, in the same write or after it, wait
// for it and are answered in order; the deferred answer's body stays with
// its request until the answer is filled in.
TEST(Deferred, PipelinedRequestsWaitTheirTurn) {
  Counted c;
  RawConn same(c.port());
  std::string body(40000, 'q');
  same.send(post("/laterecho", body.size()) + body + "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waitUntil([&] { return c.waiting() == 1; }, 60s)) << "the handler did not run";
  RawConn after(c.port());
  after.send("POST /later HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(waitUntil([&] { return c.waiting() == 2; }, 60s));
  after.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(200ms);  // the server sees the next request begin while it waits
  c.fill(0)();
  c.send(1, [](httpd::Response& s) { s.write("deferred"); });
  auto a = same.read();
  ASSERT_TRUE(a) << "the deferred answer was lost";
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, body) << "the body did not stay with its request";
  a = same.read();
  ASSERT_TRUE(a) << "the request pipelined in the same write was not answered";
  EXPECT_EQ(a->status, 200);
  a = after.read();
  ASSERT_TRUE(a) << "the deferred answer was lost to the request after it";
  EXPECT_EQ(a->body, "deferred");
  a = after.read();
  ASSERT_TRUE(a) << "the request after the deferred one was not answered";
  EXPECT_EQ(a->status, 200);
}

// HTTP/1.0: a half-closed client gets its deferred answer, and no interim
// answer ever goes to it.
TEST(Deferred, HTTP10ClientsGetNoInterimAnswer) {
  Counted c;
  RawConn half(c.port());
  half.send("POST /later HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi");
  ::shutdown(half.fd(), SHUT_WR);
  ASSERT_TRUE(waitUntil([&] { return c.waiting() == 1; }, 60s)) << "the handler did not run";
  std::this_thread::sleep_for(200ms);  // the server sees the half-close while it waits
  c.send(0, [](httpd::Response& s) { s.write("answered"); });
  auto a = half.read();
  ASSERT_TRUE(a) << "the half-closed HTTP/1.0 client got nothing";
  EXPECT_EQ(a->status, 200) << "its first answer";
  EXPECT_EQ(a->body, "answered");

  RawConn expects(c.port());
  expects.send("POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  ASSERT_TRUE(waitUntil([&] { return c.gates.load() == 1; }, 60s)) << "the gate did not run on the header";
  expects.send("ok");
  a = expects.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200) << "its first answer";
  EXPECT_EQ(a->body, "ok");
}

// The watcher gives held loops extra threads up to its ceiling, no more.
TEST(Threads, ExtraLoopThreadsHaveACeiling) {
  httpd::ServerOptions o;
  o.ioThreads = 2;
  o.maxExtraThreads = 4;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0};
  httpd::Router router;
  router.handle("/hold", [&](httpd::Request&, httpd::Response& s) {
    running++;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    s.write("done");
  });
  router.handle("/quick", [](httpd::Request&, httpd::Response& s) { s.write("quick"); });
  httpd::Server server(router, o);
  ASSERT_TRUE(server.listen("127.0.0.1:0").ok());
  server.start();
  ASSERT_TRUE(request(server.port(), "GET", "/quick"));  // the server's threads are up
  size_t before = threadCount();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 24; i++) {
    conns.push_back(std::make_unique<RawConn>(server.port()));
    conns.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  auto releaseAll = [&] {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  };
  bool reached = waitUntil([&] { return running.load() >= 6; }, 60s);
  // A hundred times the watcher's patience: no further thread comes.
  std::this_thread::sleep_for(500ms);
  int most = running.load();
  size_t threads = threadCount();
  releaseAll();
  ASSERT_TRUE(reached) << running.load() << " handlers running, 6 awaited";
  EXPECT_EQ(most, 6) << "handlers running at once on 2 loops with at most 4 extra threads";
  EXPECT_LE(threads, before + 4) << before << " threads before";
  for (auto& conn : conns) {
    auto a = conn->read();
    ASSERT_TRUE(a) << "a held request was not answered";
    EXPECT_EQ(a->body, "done");
  }
}

// What the types rule out: a Response has no way to leave its answer for
// later (a handler does it once, by what it returns), so a fill, which is
// given a Response and returns nothing, cannot leave it for later again; a
// Reply has one owner and sending spends it.
template <class R>
concept CanDefer = requires(R& r) { r.defer(); };
template <class F>
concept Fill = requires(httpd::Reply r, F f) { std::move(r).send(f); };
template <class R>
concept SendsAgain = requires(R& r) { r.send([](httpd::Response&) {}); };
static_assert(!CanDefer<httpd::Response>);
static_assert(!std::is_constructible_v<httpd::Later, httpd::Response&>);
static_assert(Fill<void (*)(httpd::Response&)>);
static_assert(!Fill<httpd::Later (*)(httpd::Response&)>, "a fill that answers later");
static_assert(!std::is_copy_constructible_v<httpd::Reply> && !std::is_copy_assignable_v<httpd::Reply>);
static_assert(!SendsAgain<httpd::Reply> && !SendsAgain<const httpd::Reply>, "send does not spend the Reply");
// A step around a handler gets one that answers at once.
static_assert(std::is_void_v<std::invoke_result_t<const httpd::Handler&, httpd::Request&, httpd::Response&>>);

// A Reply that goes unsent answers its request with a failure, and the
// connection goes on; a step cannot be put around a handler that may
// answer later.
TEST(Deferred, AnUnsentReplyAnswersAFailure) {
  Counted c;
  RawConn conn(c.port());
  conn.send("GET /dropped HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = conn.read();
  ASSERT_TRUE(a) << "the dropped answer left its client waiting";
  EXPECT_EQ(a->status, 500);
  conn.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  a = conn.read();
  ASSERT_TRUE(a) << "the connection did not go on";
  EXPECT_EQ(a->status, 200);

  httpd::Route later([](httpd::Request&, httpd::Response&) { return httpd::Later(); });
  EXPECT_THROW(later.around([](httpd::Request&, httpd::Response&, const httpd::Handler&) { return httpd::Later(); }),
               std::logic_error);
}

// At a low limit of open files, strangers on a silent header that come
// back as fast as they are closed never take the service past its limit:
// a new browser's sign-in (its header in one write, its body a moment
// later) is answered, and a file that exists is never 404. The server runs
// in a child process with its own limit.
TEST(Limits, SilentStrangersComingBackAtALowOpenFileLimit) {
  constexpr rlim_t kLimit = 256;
  int portPipe[2], stopPipe[2];
  ASSERT_EQ(pipe(portPipe), 0);
  ASSERT_EQ(pipe(stopPipe), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(portPipe[0]);
    ::close(stopPipe[1]);
    rlimit rl{kLimit, kLimit};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
    auto* b = new Bench({}, 64 * 1024);
    int port = b->port();
    if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(3);
    char c;
    while (read(stopPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    unlink(b->bigPath.c_str());
    _exit(0);
  }
  ::close(portPipe[1]);
  ::close(stopPipe[0]);
  int port = 0;
  ASSERT_EQ(read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(portPipe[0]);
  struct Reaper {
    pid_t pid;
    int stop;
    ~Reaper() {
      ::close(stop);
      int status;
      waitpid(pid, &status, 0);
    }
  } reaper{child, stopPipe[1]};

  std::atomic<bool> done{false};
  std::atomic<size_t> mostDescriptors{0};
  std::atomic<uint64_t> comebacks{0};
  // The crowd: 400 silent strangers from 16 addresses, each back the
  // moment the server closes it.
  std::thread crowd([&] {
    constexpr int kCrowd = 400;
    std::vector<pollfd> fds(kCrowd, pollfd{-1, 0, 0});
    std::vector<bool> sent(kCrowd, false);
    auto open = [&](int i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, addr(9, 1 + i % 16).c_str(), &from.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      fds[i] = {fd, POLLOUT | POLLIN, 0};
      sent[i] = false;
    };
    for (int i = 0; i < kCrowd; i++) open(i);
    while (!done) {
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (int i = 0; i < kCrowd; i++) {
        short r = fds[i].revents;
        if (!r) continue;
        char buf[512];
        if ((r & (POLLIN | POLLHUP | POLLERR)) && ::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
          ::close(fds[i].fd);
          comebacks++;
          open(i);
          continue;
        }
        if ((r & POLLOUT) && !sent[i]) {
          ::send(fds[i].fd, "GET / HTTP/1.1\r\nHost: x\r\n", 25, MSG_NOSIGNAL);
          sent[i] = true;
          fds[i].events = POLLIN;
        }
      }
    }
    for (auto& p : fds) ::close(p.fd);
  });
  std::thread counter([&] {
    std::string dir = "/proc/" + std::to_string(child) + "/fd";
    while (!done) {
      size_t n = 0;
      std::error_code ec;
      for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
           it.increment(ec))
        n++;
      if (n > mostDescriptors) mostDescriptors = n;
      std::this_thread::sleep_for(20ms);
    }
  });
  // For 10 s: sign-ins and file answers, one after another.
  int signIns = 0, signedIn = 0, files = 0, filesServed = 0, notFound = 0;
  std::string padding(1300, 'a');
  auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    {
      RawConn c(port, "127.0.0.1", "127.0.8.1");
      signIns++;
      c.send("POST /echo HTTP/1.1\r\nHost: x\r\nUser-Agent: " + padding + "\r\nContent-Length: 90\r\n\r\n");
      std::this_thread::sleep_for(300ms);
      c.send(std::string(90, 'p'));
      auto a = c.read(false, 30s);
      if (a && a->status == 200 && a->body == std::string(90, 'p')) signedIn++;
      else std::cout << "sign-in " << signIns << ": " << (a ? std::to_string(a->status) : "no answer") << "\n";
    }
    {
      RawConn c(port, "127.0.0.1", "127.0.8.2");
      files++;
      c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
      auto a = c.read(false, 30s);
      if (a && a->status == 404) notFound++;
      if (a && a->status == 200 && a->body.size() == 64 * 1024) filesServed++;
    }
  }
  done = true;
  crowd.join();
  counter.join();
  std::cout << "sign-ins " << signedIn << "/" << signIns << ", files " << filesServed << "/" << files
            << ", strangers back " << comebacks << ", most descriptors " << mostDescriptors << " of " << kLimit << "\n";
  EXPECT_GT(comebacks.load(), 400u) << "the crowd was not made to give way";
  EXPECT_EQ(signedIn, signIns) << "sign-ins answered";
  EXPECT_EQ(notFound, 0) << "a file that exists was 404";
  EXPECT_EQ(filesServed, files) << "file answers";
  EXPECT_LT(mostDescriptors.load(), kLimit) << "the service reached its limit of open files";
}

// A stranger made to give way by its share's growth holds more than those
// leaving may hold, and takes its queue slowly: the door does not wait for
// it to go. Newcomers after it are answered about as fast as one before.
TEST(Limits, TheDoorNeverWaitsForThoseLeaving) {
  httpd::ServerOptions o;
  o.strangerShare = 64 << 10;   // two downloads pass it
  o.strangerTotal = 256 << 10;  // those leaving may hold 32 KiB
  Bench b(o, 64 << 20);
  auto newcomer = [&](const char* from) {
    auto t0 = Clock::now();
    RawConn n(b.port(), "127.0.0.1", from);
    n.send("GET /api/brand HTTP/1.1\r\nHost: x\r\n\r\n");
    auto a = n.read();
    return a && a->status == 200 ? Clock::now() - t0 : Clock::duration::max();
  };
  auto base = newcomer("127.0.7.9");
  ASSERT_NE(base, Clock::duration::max()) << "a newcomer on a quiet server was not answered";
  RawConn first(b.port(), "127.0.0.1", "127.0.7.1", 4096);
  first.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // It takes a little at a time: closing in order, it would linger.
  std::atomic<bool> stop{false};
  std::atomic<size_t> took{0};
  std::thread reader([&] {
    char buf[512];
    while (!stop) {
      pollfd p{first.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(first.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      took += static_cast<size_t>(n);
      std::this_thread::sleep_for(50ms);
    }
  });
  ASSERT_TRUE(waitUntil([&] { return took.load() > 0; }, 60s)) << "awaited the first download's first bytes";
  RawConn second(b.port(), "127.0.0.1", "127.0.7.1", 4096);
  second.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head;
  auto until = Clock::now() + 60s;
  while (head.find("HTTP/1.1 200") == std::string::npos && Clock::now() < until) head += second.readSome(100ms);
  ASSERT_NE(head.find("HTTP/1.1 200"), std::string::npos) << "awaited the second download's head";
  // The accepting thread comes round after each newcomer: none of them
  // waits for the first download to go.
  for (int i = 0; i < 3; i++) {
    auto t = newcomer(("127.0.7." + std::to_string(10 + i)).c_str());
    EXPECT_LT(t, base + 100ms) << "newcomer " << i << " waited for those leaving";
  }
  stop = true;
  reader.join();
}

// The owner's session was seen from an address; then 256 keep-alive
// clients from it (its cap) ask in turn for a while, and one more comes
// from it: none of the 256 is closed (a client closed and back would make
// another give way in turn), the one more is refused.
TEST(Limits, AnAddressAtItsCapKeepsItsKeepAliveClients) {
  Counted c;
  {
    RawConn owner(c.port(), "127.0.0.1", "127.0.8.1");
    owner.send("GET /echo HTTP/1.1\r\nHost: x\r\nCookie: session=owner\r\n\r\n");
    auto a = owner.read();
    ASSERT_TRUE(a && a->status == 200) << "the owner's request was not answered";
  }
  ASSERT_TRUE(waitUntil([&] { return c.server->openConnections() == 0; }, 60s)) << "awaited the owner's connection's end";
  std::vector<std::unique_ptr<RawConn>> clients;
  const std::string get = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 256; i++) {
    clients.push_back(std::make_unique<RawConn>(c.port(), "127.0.0.1", "127.0.8.1"));
    clients.back()->send(get);
  }
  int closed = 0;
  int rounds = 0;
  std::unique_ptr<RawConn> more;
  auto until = Clock::now() + 3s;
  for (; Clock::now() < until || rounds == 0; rounds++) {
    for (size_t i = 0; i < clients.size(); i++) {
      auto a = clients[i]->read(false, 10s);
      if (!a || a->status != 200) {
        closed++;
        clients[i] = std::make_unique<RawConn>(c.port(), "127.0.0.1", "127.0.8.1");
      }
      clients[i]->send(get);
    }
    if (!more) {
      more = std::make_unique<RawConn>(c.port(), "127.0.0.1", "127.0.8.1");
      more->send(get);
    }
  }
  EXPECT_EQ(closed, 0) << "of 256 keep-alive clients from the owner's address, in " << rounds << " rounds";
  auto a = more->read(false, 10s);
  EXPECT_FALSE(a && a->status == 200) << "one more than the address's cap was answered";
}

// ---- What the kernel still holds of an answer, looked at only when it decides something

// Knowing that an answer arrived costs nothing on the common path: a next
// request on a keep-alive connection shows that its client has the last
// answer, so a run of small answers is not followed in the kernel's queue;
// with no next request, the queue is looked at once and the connection is
// idle.
TEST(Acks, KeepAliveAnswersAreNotLookedFor) {
  Bench b;
  RawConn c(b.port());
  const size_t before = b.server->queueLooks();
  constexpr int kRequests = 1000;
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(c.send("GET /api/brand HTTP/1.1\r\nHost: x\r\n\r\n")) << "request " << i;
    auto a = c.read();
    ASSERT_TRUE(a) << "request " << i << " was not answered";
    answered += a->status == 200;
  }
  EXPECT_EQ(answered, kRequests);
  size_t looks = b.server->queueLooks() - before;
  // A next request late on a busy machine may find its connection's queue
  // looked at once: a few such, never one an answer.
  EXPECT_LE(looks, kRequests / 100u) << "the kernel's queue was read " << looks << " times over " << kRequests
                                     << " keep-alive answers";
  ASSERT_TRUE(waitUntil([&] { return b.server->idleConnections() == 1; }, 60s))
      << "awaited the connection idle once its last answer was taken";
  EXPECT_EQ(b.server->deliveringConnections(), 0u);
}
