// A small HTTP client over libcurl: one request, one answer, bounded in time
// and size. The headers go out exactly as given (libcurl adds no Accept,
// Expect or Content-Type of its own) and no proxy from the environment is
// used.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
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

// send performs the request. A failure to connect, a time-out, a broken
// answer or a body over the limit is an error; any HTTP status is an answer.
base::Result<Response> send(const Request& req);

// get is send with the method GET.
inline base::Result<Response> get(const std::string& url, std::chrono::milliseconds timeout, int64_t maxBody) {
  Request r;
  r.url = url;
  r.timeout = timeout;
  r.maxBody = maxBody;
  return send(r);
}

}  // namespace httpclient
