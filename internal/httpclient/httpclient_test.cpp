#include "httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/testing.h"
#include "httpd/httpd.h"

using namespace std::chrono_literals;

namespace {

// Echo answers with what it received: method, path, query, a few headers
// and the body; "/big" answers 2000 bytes; "/slow" waits 1.5 s.
struct Echo {
  std::unique_ptr<httpd::Server> server;
  Echo() {
    server = std::make_unique<httpd::Server>(
        httpd::Route([](httpd::Request& q, httpd::Response& s) {
          if (q.path == "/slow") std::this_thread::sleep_for(1500ms);
          if (q.path == "/big") {
            s.write(std::string(2000, 'x'));
            return;
          }
          auto body = q.readAll(1 << 20);
          s.status(q.path == "/teapot" ? 418 : 200);
          s.headers().add("X-Multi", "one");
          s.headers().add("X-Multi", "two");
          s.write(q.method + " " + q.path + "?" + q.rawQuery + "\n");
          for (const char* h : {"Accept", "Content-Type", "Expect", "X-Custom", "Host"})
            if (q.headers.has(h)) s.write(std::string(h) + "=" + q.header(h) + "\n");
          s.write("body=" + (body ? *body : std::string("?")));
        }).takesBody(1 << 20),
        httpd::ServerOptions{});
    EXPECT_TRUE(server->listen("127.0.0.1:0").ok());
    server->start();
  }
  ~Echo() { server->stop(); }
  std::string url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(server->port()) + p; }
};

}  // namespace

TEST(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
  Echo e;
  struct Case {
    std::string method, body;
    httpclient::HeaderList headers;
    std::string want;
  } cases[] = {
      {"GET", "", {}, "GET /p?a=1\nbody="},
      {"PATCH", "{\"record\":true}", {{"Content-Type", "application/json"}},
       "PATCH /p?a=1\nContent-Type=application/json\nbody={\"record\":true}"},
      {"POST", "v=0", {{"X-Custom", "yes"}}, "POST /p?a=1\nX-Custom=yes\nbody=v=0"},
      {"DELETE", "", {{"Accept", "*/*"}}, "DELETE /p?a=1\nAccept=*/*\nbody="},
      {"OPTIONS", "", {}, "OPTIONS /p?a=1\nbody="},
  };
  for (const auto& c : cases) {
    httpclient::Request r;
    r.method = c.method;
    r.url = e.url("/p?a=1");
    r.headers = c.headers;
    r.body = c.body;
    r.timeout = 5s;
    auto a = httpclient::send(r);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->status, 200);
    // Only the Host header is added by the client.
    auto host = "Host=127.0.0.1:" + std::to_string(e.server->port()) + "\n";
    auto got = a->body;
    auto at = got.find(host);
    ASSERT_NE(at, std::string::npos) << got;
    got.erase(at, host.size());
    EXPECT_EQ(got, c.want) << c.method;
    int multi = 0;
    for (const auto& [k, v] : a->headers) multi += (k == "X-Multi");
    EXPECT_EQ(multi, 2);
  }
}

TEST(HttpClient, StatusLimitsAndFailures) {
  Echo e;
  auto tea = httpclient::get(e.url("/teapot"), 5s, 1 << 20);
  ASSERT_TRUE(tea.ok());
  EXPECT_EQ(tea->status, 418);

  auto big = httpclient::get(e.url("/big"), 5s, 1000);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code(), httpclient::kBodyTooLarge);
  EXPECT_TRUE(httpclient::get(e.url("/big"), 5s, 2000).ok());

  // "/slow" answers after 1.5 s: a failure means the client gave up first.
  auto slow = httpclient::get(e.url("/slow"), 300ms, -1);
  EXPECT_FALSE(slow.ok());

  int port = e.server->port();
  e.server->stop();
  auto down = httpclient::get("http://127.0.0.1:" + std::to_string(port) + "/", 2s, -1);
  ASSERT_FALSE(down.ok());
  // A refused connection is a failed network, not a failed peer.
  EXPECT_EQ(down.error().code(), httpclient::kNetwork);
  EXPECT_NE(down.error().message().find("GET \"http://127.0.0.1:"), std::string::npos) << down.error().message();

  httpclient::Request bad;
  bad.url = e.url("/");
  bad.headers = {{"X-Evil", "a\r\nInjected: 1"}};
  EXPECT_FALSE(httpclient::send(bad).ok());
}

TEST(HttpClient, ClientRunsExchangesAtOnceOnOneThread) {
  Echo e;
  base::testing::SilentListener silent;  // a peer that takes connections and never answers
  ASSERT_NE(silent.port, 0);
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  constexpr int kHung = 20;
  std::mutex mu;
  std::map<int, base::Result<httpclient::Response>> outcomes;  // by exchange; -1 the one that answers
  auto doneFor = [&](int i) {
    return [&, i](base::Result<httpclient::Response> r) {
      std::lock_guard lock(mu);
      outcomes.emplace(i, std::move(r));
    };
  };
  auto has = [&](int i) {
    std::lock_guard lock(mu);
    return outcomes.count(i) > 0;
  };
  std::atomic<bool> left{false};
  {
    httpclient::Client client;
    httpclient::Request echo;
    echo.method = "POST";
    echo.url = e.url("/p?a=1");
    echo.body = "v=0";
    echo.timeout = 60s;
    client.start(echo, doneFor(-1));
    ASSERT_TRUE(base::testing::eventually([&] { return has(-1); })) << "no answer from the echo server";
    {
      std::lock_guard lock(mu);
      auto& a = outcomes.at(-1);
      ASSERT_TRUE(a.ok()) << a.error().message();
      EXPECT_EQ(a->status, 200);
      EXPECT_EQ(a->body, httpclient::send(echo)->body);
    }
    const size_t before = threads();

    for (int i = 0; i < kHung; ++i) {
      httpclient::Request r;
      r.method = "POST";
      r.url = "http://127.0.0.1:" + std::to_string(silent.port) + "/dravel/whep";
      r.body = "v=0 offer";
      r.timeout = i == 0 ? 300ms : 60s;
      client.start(r, doneFor(i), i == 1 ? std::function<bool()>([&] { return left.load(); }) : nullptr);
    }
    // The first gives up at its limit (the server took the connection and
    // never answered); the second ends once its asker has
    // left; the others wait on, together, on the client's one thread.
    ASSERT_TRUE(base::testing::eventually([&] { return has(0); })) << "the exchange with a 300 ms limit never ended";
    left = true;
    ASSERT_TRUE(base::testing::eventually([&] { return has(1); })) << "the exchange whose asker left never ended";
    EXPECT_EQ(client.running(), size_t(kHung - 2));
    EXPECT_EQ(threads(), before);
    std::lock_guard lock(mu);
    ASSERT_FALSE(outcomes.at(0).ok());
    EXPECT_EQ(outcomes.at(0).error().code(), httpclient::kNoAnswer);
    ASSERT_FALSE(outcomes.at(1).ok());
    EXPECT_EQ(outcomes.at(1).error().code(), httpclient::kAborted);
  }
  // Closing the client ended the rest, each with its done.
  std::lock_guard lock(mu);
  EXPECT_EQ(outcomes.size(), size_t(kHung + 1));
  for (int i = 2; i < kHung; ++i) EXPECT_EQ(outcomes.at(i).error().code(), httpclient::kAborted) << i;
}

TEST(HttpClient, ClientThreadSleepsWhileNothingIsInFlight) {
  Echo e;
  httpclient::Client client;
  std::atomic<int> answered{0};
  auto exchange = [&] {
    httpclient::Request r;
    r.url = e.url("/idle");
    r.timeout = 60s;
    client.start(r, [&](base::Result<httpclient::Response> a) {
      EXPECT_TRUE(a.ok() && a->status == 200) << (a.ok() ? "" : a.error().message());
      answered++;
    });
  };
  exchange();
  ASSERT_TRUE(base::testing::eventually([&] { return answered == 1; })) << "no answer to the first exchange";
  // Idle for ten of its ticks: at most the round that handed the answer
  // over may still end; a thread that polls would count about ten.
  auto before = client.wakes();
  std::this_thread::sleep_for(10 * httpclient::Client::kTick);
  EXPECT_LE(client.wakes() - before, 1u) << "the client's thread woke with nothing in flight";
  // A new exchange wakes it.
  exchange();
  ASSERT_TRUE(base::testing::eventually([&] { return answered == 2; })) << "no answer to the exchange after the idle time";
}
