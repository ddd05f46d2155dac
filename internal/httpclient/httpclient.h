// A small HTTP client over libcurl: one request, one answer, bounded in time
// and size. The headers go out exactly as given (libcurl adds no Accept,
// Expect or Content-Type of its own) and no proxy from the environment is
// used.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace httpclient {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  // Whole-exchange time-out; zero means none.
  std::chrono::milliseconds timeout{0};
  // Connection time-out; zero means libcurl's default.
  std::chrono::milliseconds connectTimeout{0};
  // At most this many bytes of the answer's body are kept; a longer body
  // fails the request with kBodyTooLarge. Negative: no limit.
  int64_t maxBody = -1;
  // discardBody reads the answer's body without keeping it.
  bool discardBody = false;

  // For services outside the device (the update service).
  // caFile: an extra trusted CA bundle (tests); "" uses the system's.
  std::string caFile;
  // proxyFromEnv takes the proxy from the environment (https_proxy, ...).
  bool proxyFromEnv = false;
  bool tryHTTP2 = false;
  // The answer's headers must arrive within this; zero means no limit.
  std::chrono::milliseconds headerTimeout{0};
  // Redirects are followed, at most this many and to https addresses only.
  int maxRedirects = 0;
  // onBody takes the body piece by piece (with the answer's status)
  // instead of keeping it; returning false ends the transfer (kAborted).
  std::function<bool(int status, std::string_view data)> onBody;
};

struct Response {
  int status = 0;
  HeaderList headers;  // as received, in order
  std::string body;
  // header answers the first value of name (any letter case), "" if none.
  std::string header(const std::string& name) const;
};

// Error codes of send.
inline constexpr int kTransport = 1;
inline constexpr int kBodyTooLarge = 2;
// The network failed: a name that does not resolve, a connection refused
// or lost, a time-out.
inline constexpr int kNetwork = 3;
// onBody ended the transfer.
inline constexpr int kAborted = 4;
// The server took the connection but sent no answer in time (its headers,
// or the TLS handshake, never came).
inline constexpr int kNoAnswer = 5;

// send performs the request. A failure to connect, a time-out, a broken
// answer or a body over the limit is an error; any HTTP status is an answer.
base::Result<Response> send(const Request& req);

// Client runs any number of exchanges at once on one thread of its own
// (libcurl's multi interface): start returns at once, and the outcome of
// each exchange comes to its `done` on that thread, exactly once. A done
// must not wait on anything; it hands the outcome on (an answer to send, a
// count to lower). The thread starts with the first exchange.
class Client {
 public:
  using Done = std::function<void(base::Result<Response>)>;
  // How often the thread asks whether an exchange's asker has left.
  static constexpr std::chrono::milliseconds kTick{50};

  Client();
  // Ends every exchange still running; each done gets kAborted.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // start begins the exchange. Once `gone` (when given) answers true, the
  // exchange ends within a tick and done gets kAborted. A request that
  // cannot be made (a header with a line break) gets its done at once, on
  // the caller's thread.
  void start(Request req, Done done, std::function<bool()> gone = {});
  // running counts the exchanges started and not yet done.
  size_t running() const;
  // wakes counts the rounds of the thread's loop (for tests: it sleeps
  // while no exchange is in flight).
  uint64_t wakes() const;

 private:
  struct Running;
  void run();

  mutable std::mutex mu_;
  void* multi_ = nullptr;  // the CURLM handle
  bool stopping_ = false;
  size_t count_ = 0;
  uint64_t wakes_ = 0;
  std::vector<std::unique_ptr<Running>> queued_;  // started, not yet handed to the thread
  std::map<void*, std::unique_ptr<Running>> running_;  // the thread's own, by easy handle
  std::thread thread_;
};

// get is send with the method GET.
inline base::Result<Response> get(const std::string& url, std::chrono::milliseconds timeout, int64_t maxBody) {
  Request r;
  r.url = url;
  r.timeout = timeout;
  r.maxBody = maxBody;
  return send(r);
}

}  // namespace httpclient
