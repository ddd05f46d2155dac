#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "httpd/file.h"
#include "httpd/httpd.h"
#include "httpd/testclient.h"

using namespace std::chrono_literals;
using httpd::testing::RawConn;
using httpd::testing::request;

namespace {

// A server with a few routes that echo which pattern answered.
struct Fixture {
  // Declared before server so it is destroyed after it, since a Server built from a Router keeps a
  // reference to it.
  httpd::Router router;
  std::unique_ptr<httpd::Server> server;
  std::atomic<int> streamEnded{0};

  explicit Fixture(httpd::ServerOptions opts = {}) {
    auto named = [](std::string name) {
      return [name](httpd::Request& q, httpd::Response& s) {
        s.headers().set("Content-Type", "text/plain");
        s.write(name + " " + q.method + " " + q.path);
      };
    };
    router.handle("/", named("root"));
    router.handle("/api/brand", named("brand"));
    router.handle("/api/viewer/thumb/", named("thumb"));
    router.handle("/api/viewer/", named("viewer"));
    router.handle("/echo", [](httpd::Request& q, httpd::Response& s) {
      // With a cap of 10, a 10-byte body comes back whole, while an 11-byte one makes readAll fail
      // and gets a 413.
      auto b = q.readAll(10);
      if (!b) {
        httpd::httpError(s, 413, b.error().message());
        return;
      }
      s.write(*b);
    });
    router.handle("/remote", [](httpd::Request& q, httpd::Response& s) { s.write(q.remoteAddr); });
    router.handle("/stream", [this](httpd::Request&, httpd::Response& s) {
      s.headers().set("Content-Type", "text/event-stream");
      for (int i = 0; i < 100; ++i) {
        s.write("data: " + std::to_string(i) + "\n\n");
        // Ends the loop once a flush fails or the client is seen gone; otherwise the handler keeps
        // writing for up to 100 rounds.
        if (!s.flush() || s.clientGone(100ms)) break;
      }
      streamEnded++;
    });
    // Every answer must then carry X-Frame-Options: DENY, including the 431 and 400 refusals the
    // server writes itself.
    opts.defaultHeaders.set("X-Frame-Options", "DENY");
    server = std::make_unique<httpd::Server>(router, opts);
    EXPECT_TRUE(server->listen("127.0.0.1:0").ok());
    server->start();
  }
  int port() const { return server->port(); }
};

}  // namespace

TEST(Router, MatchingAndRedirects) {
  Fixture f;
  // The longest matching pattern wins, so thumb beats viewer and unknown paths fall to "/", and no
  // query ever reaches q.path. An unclean path gets a 301 to its cleaned form with the query kept,
  // and a subtree asked for without its slash redirects to it. "/api/brand/" matches no exact
  // pattern and falls to root.
  struct Case {
    std::string method, target;
    int status;
    std::string bodyOrLocation;
  } cases[] = {
      {"GET", "/api/brand", 200, "brand GET /api/brand"},
      {"GET", "/api/brand?x=1", 200, "brand GET /api/brand"},
      {"GET", "/api/viewer/thumb/a.jpg", 200, "thumb GET /api/viewer/thumb/a.jpg"},
      {"GET", "/api/viewer/other", 200, "viewer GET /api/viewer/other"},
      {"GET", "/nothing/here", 200, "root GET /nothing/here"},
      {"PROPFIND", "/api/brand", 200, "brand PROPFIND /api/brand"},
      {"GET", "/api//brand", 301, "/api/brand"},
      {"GET", "/api/./x/../brand?q=2", 301, "/api/brand?q=2"},
      {"GET", "/api/viewer/thumb", 301, "/api/viewer/thumb/"},
      {"GET", "/api/brand/", 200, "root GET /api/brand/"},
  };
  for (const auto& c : cases) {
    auto a = request(f.port(), c.method, c.target);
    ASSERT_TRUE(a) << c.target;
    EXPECT_EQ(a->status, c.status) << c.method << " " << c.target;
    if (c.status == 301) EXPECT_EQ(a->header("location"), c.bodyOrLocation) << c.target;
    else EXPECT_EQ(a->body, c.bodyOrLocation) << c.target;
    EXPECT_EQ(a->header("x-frame-options"), "DENY") << c.target;
  }
}

TEST(Router, NoRouteIs404WithDefaultHeaders) {
  httpd::Router r;
  r.handle("/a", [](httpd::Request&, httpd::Response& s) { s.write("a"); });
  httpd::Request q;
  q.method = "GET";
  q.path = "/b";
  httpd::Response s;
  // Served with no Server at all, so the 404 and its nosniff header come from the router alone.
  r.serve(q, s);
  EXPECT_EQ(s.statusCode(), 404);
  EXPECT_EQ(s.headers().get("X-Content-Type-Options"), "nosniff");
}

// Requests sent together on one connection are answered in order, however
// many came in one piece.
TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  Fixture f;
  RawConn c(f.port());
  const int n = 3000;
  std::string all;
  // All 3000 requests go out in one send, so the server must split many requests out of each read
  // and still answer them in order.
  for (int i = 0; i < n; ++i) all += "GET /api/brand?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  // The echo's five-byte body runs straight into the next request, and only Content-Length marks
  // where it ends.
  all += "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /remote HTTP/1.1\r\nHost: x\r\n\r\n";
  c.send(all);
  for (int i = 0; i < n; ++i) {
    auto a = c.read();
    ASSERT_TRUE(a) << "answer " << i << " of " << n;
    ASSERT_EQ(a->body, "brand GET /api/brand") << "answer " << i;
  }
  auto echo = c.read();
  ASSERT_TRUE(echo) << "the echo after the run";
  EXPECT_EQ(echo->body, "hello");
  auto remote = c.read();
  ASSERT_TRUE(remote) << "the last answer";
  EXPECT_EQ(remote->body.rfind("127.0.0.1:", 0), 0u) << remote->body;
}

TEST(Server, HeaderLimitsAndSlowHeaders) {
  Fixture f;
  // 17 KB of headers: refused with 431 and the default headers.
  {
    RawConn c(f.port());
    // A single 17 KB header value, past the server's header limit.
    c.send("GET /api/brand HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n");
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 431);
    EXPECT_EQ(a->header("x-frame-options"), "DENY");
  }
  // A header that never finishes is closed after about 5 s.
  {
    RawConn c(f.port());
    auto start = std::chrono::steady_clock::now();
    // The closing blank line never comes, so the server's header timeout closes the connection;
    // the check allows slack just under 5 s.
    c.send("GET /api/brand HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(c.closedWithin(60s));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 4500ms);
  }
  // Garbage is a 400 with the default headers.
  {
    RawConn c(f.port());
    c.send("NOT A REQUEST\r\n\r\n");
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400);
    EXPECT_EQ(a->header("x-frame-options"), "DENY");
  }
}

TEST(Server, BodyCapClosesTheConnectionKeepAliveOtherwise) {
  Fixture f;
  RawConn c(f.port());
  // A body that fits, twice on one connection.
  for (int i = 0; i < 2; ++i) {
    // Two bodies at the cap on one connection show that keep-alive survives them.
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "0123456789");
  }
  // One byte past the cap: refused, then the server closes.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n0123456789X");
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  // httpError ends its message with a newline.
  EXPECT_EQ(a->body, std::string(httpd::kBodyTooLarge) + "\n");
  EXPECT_EQ(a->header("connection"), "close");
  EXPECT_TRUE(c.closedWithin(60s));
}

TEST(Server, EventStreamEndsWhenTheClientLeaves) {
  Fixture f;
  {
    RawConn c(f.port());
    c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    auto until = std::chrono::steady_clock::now() + 60s;
    // Reads in 500 ms slices until the third event arrives. The answer has no length, so it must
    // come chunked.
    while (got.find("data: 2") == std::string::npos && std::chrono::steady_clock::now() < until)
      got += c.readSome(500ms);
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_NE(got.find("data: 0"), std::string::npos);
    EXPECT_NE(got.find("data: 2"), std::string::npos);
  }
  // Leaving the block closed the RawConn, and the handler should then return and bump streamEnded,
  // which is polled for up to 60 s.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (f.streamEnded == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.streamEnded, 1);
}

TEST(Server, IdleKeepAliveIsClosedAfterTheIdleTimeout) {
  httpd::ServerOptions o;
  o.idleTimeout = 300ms;
  Fixture f(o);
  RawConn c(f.port());
  c.send("GET /api/brand HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read());
  EXPECT_TRUE(c.closedWithin(60s));
}

TEST(Server, RemoteAddressAndHead) {
  Fixture f;
  auto a = request(f.port(), "GET", "/remote");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body.rfind("127.0.0.1:", 0), 0u) << a->body;
  httpd::Server v6(f.router, {});
  // An empty host listens on IPv6 with dual-stack on, and the test expects an IPv4 peer in plain
  // IPv4 form. Where listen fails, this part is skipped.
  if (v6.listen(":0").ok()) {  // dual-stack: IPv4 clients read as IPv4
    v6.start();
    auto b = request(v6.port(), "GET", "/remote");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body.rfind("127.0.0.1:", 0), 0u) << b->body;
    v6.stop();
  }
  RawConn c(f.port());
  c.send("HEAD /api/brand HTTP/1.1\r\nHost: x\r\n\r\n");
  auto h = c.read(true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  // 21 is the length of the body the handler writes for HEAD, "brand HEAD /api/brand": 5 + 1 + 4 +
  // 1 + 10.
  EXPECT_EQ(h->header("content-length"), "21");
}

TEST(Server, ListenFailureIsAnError) {
  httpd::Server a([](httpd::Request&, httpd::Response&) {}, {});
  ASSERT_TRUE(a.listen("127.0.0.1:0").ok());
  httpd::Server b([](httpd::Request&, httpd::Response&) {}, {});
  // a already holds the port, so b's bind or listen fails and listen returns an error result.
  EXPECT_FALSE(b.listen("127.0.0.1:" + std::to_string(a.port())).ok());
}

TEST(Files, RangesAndConditionalRequests) {
  char tmpl[] = "/tmp/httpd_file.XXXXXX";
  int fd = mkstemp(tmpl);
  std::string data = "0123456789abcdefghij";
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  std::string path = tmpl;
  // Both file times are set to the same fixed second that lm is built from, so Last-Modified is
  // known exactly.
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);

  httpd::Router r;
  r.handle("/f", [&](httpd::Request& q, httpd::Response& s) { httpd::serveFile(q, s, path, "video/mp4"); });
  httpd::Server srv(r, {});
  ASSERT_TRUE(srv.listen("127.0.0.1:0").ok());
  srv.start();
  std::string lm = httpd::httpDate(base::WallTime(std::chrono::seconds(1700000000)));
  std::string old = httpd::httpDate(base::WallTime(std::chrono::seconds(1600000000)));
  // On the 20-byte file, "2-5" means bytes 2 to 5 inclusive, "-3" the last three (17 to 19) and
  // "15-" bytes 15 to the end. A range starting past the end gets 416. An If-Modified-Since equal
  // to the file time gives 304, and an older one gives 200. If-Range keeps the range only when its
  // date matches; otherwise the whole file comes back with 200.
  struct Case {
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      {"", 200, data},
      {"Range: bytes=2-5\r\n", 206, "2345"},
      {"Range: bytes=-3\r\n", 206, "hij"},
      {"Range: bytes=15-\r\n", 206, "fghij"},
      {"Range: bytes=40-50\r\n", 416, "invalid range: failed to overlap\n"},
      {"If-Modified-Since: " + lm + "\r\n", 304, ""},
      {"If-Modified-Since: " + old + "\r\n", 200, data},
      {"Range: bytes=0-1\r\nIf-Range: " + lm + "\r\n", 206, "01"},
      {"Range: bytes=0-1\r\nIf-Range: " + old + "\r\n", 200, data},
  };
  for (const auto& c : cases) {
    auto a = request(srv.port(), "GET", "/f", c.headers);
    ASSERT_TRUE(a) << c.headers;
    EXPECT_EQ(a->status, c.status) << c.headers;
    EXPECT_EQ(a->body, c.body) << c.headers;
  }
  auto a = request(srv.port(), "GET", "/f", "Range: bytes=2-5\r\n");
  // Gives the first and last byte, both inclusive, then the full size.
  EXPECT_EQ(a->header("content-range"), "bytes 2-5/20");
  EXPECT_EQ(a->header("last-modified"), lm);
  srv.stop();
  unlink(path.c_str());
}

TEST(Paths, CleanPath) {
  // Empty becomes the root and a relative path gains a slash. ".." never climbs past the root, and
  // a trailing slash is kept except after a final ".".
  EXPECT_EQ(httpd::cleanPath(""), "/");
  EXPECT_EQ(httpd::cleanPath("/a//b/"), "/a/b/");
  EXPECT_EQ(httpd::cleanPath("/a/../../b"), "/b");
  EXPECT_EQ(httpd::cleanPath("/a/./b/."), "/a/b");
  EXPECT_EQ(httpd::cleanPath("a"), "/a");
}

TEST(Cookies, ReadAndWrite) {
  httpd::Request q;
  q.headers.add("Cookie", "a=1; dravel_sid=\"abc\"; b=2");
  // The quoted value comes back unquoted.
  EXPECT_EQ(q.cookie("dravel_sid").value_or(""), "abc");
  EXPECT_FALSE(q.cookie("missing"));
  httpd::Cookie c{"dravel_sid", "v", "/", "", std::nullopt, 3600, false, true, "Lax"};
  // Only the attributes set in c appear: the empty field, the unset optional and the false flag
  // add nothing.
  EXPECT_EQ(c.headerValue(), "dravel_sid=v; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax");
}
