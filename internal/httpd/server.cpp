// The connection loop on Boost.Beast's parser: synchronous, one thread per
// connection, deadlines kept with poll so an idle connection costs no CPU.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <limits>

#include "httpd/httpd.h"

namespace http = boost::beast::http;
namespace bsys = boost::system;

namespace httpd {

using Clock = std::chrono::steady_clock;

namespace {

const char* statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string formatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, a->sin6_addr.s6_addr + 12, 4);
      inet_ntop(AF_INET, &v4, host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

}  // namespace

// PollStream is a blocking socket stream for Beast whose reads honour a
// deadline; writes have none.
class PollStream {
 public:
  explicit PollStream(int fd) : fd_(fd) {}
  using executor_type = void;

  void setDeadline(Clock::time_point d) { deadline_ = d; }
  int fd() const { return fd_; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, bsys::error_code& ec) {
    ec = {};
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) {
          ec = boost::asio::error::timed_out;
          return 0;
        }
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
          ec.assign(errno, bsys::system_category());
          return 0;
        }
        if (rc == 0) continue;
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
          ec.assign(errno, bsys::system_category());
          return 0;
        }
        if (n == 0) {
          ec = http::error::end_of_stream;
          ec = boost::asio::error::eof;
          return 0;
        }
        return static_cast<std::size_t>(n);
      }
    }
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    bsys::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw bsys::system_error(ec);
    return n;
  }

 private:
  int fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

class Connection {
 public:
  Connection(Server& srv, int fd, std::string remote) : srv_(srv), fd_(fd), stream_(fd), remote_(std::move(remote)) {}
  void run();

  bool sendAll(std::string_view data);
  bool sendHead(Response& res, bool chunked, bool closeAfter, bool headRequest);
  bool flush(Response& res);
  bool clientGone(std::chrono::milliseconds wait);

 private:
  friend class ParserBody;
  bool serveOne(bool first);
  void finish(Response& res);
  void ownError(int status, std::string_view text);

  Server& srv_;
  int fd_;
  PollStream stream_;
  std::string remote_;
  boost::beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool headRequest_ = false;
  bool close_ = false;
  bool chunked_ = false;
  bool http10_ = false;
  bool expectContinue_ = false;
  bool broken_ = false;
};

// ParserBody reads a request body through the parser.
class ParserBody : public BodySource {
 public:
  explicit ParserBody(Connection& c) : c_(c) {}
  base::Result<size_t> read(char* out, size_t n) override {
    auto& p = *c_.parser_;
    if (p.is_done() || n == 0) return size_t{0};
    if (c_.expectContinue_) {
      c_.expectContinue_ = false;
      if (!c_.sendAll("HTTP/1.1 100 Continue\r\n\r\n")) return base::Error("http: connection lost");
    }
    for (;;) {
      p.get().body().data = out;
      p.get().body().size = n;
      bsys::error_code ec;
      http::read(c_.stream_, c_.buf_, p, ec);
      size_t got = n - p.get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        c_.close_ = true;
        c_.broken_ = true;
        if (got > 0) return got;
        return base::Error(ec == boost::asio::error::timed_out ? "http: request body read timed out"
                                                              : "http: unexpected end of request body");
      }
      if (got > 0 || p.is_done()) return got;
    }
  }

 private:
  Connection& c_;
};

bool Connection::sendAll(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t w = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      return false;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return true;
}

bool Connection::sendHead(Response& res, bool chunked, bool closeAfter, bool headRequest) {
  (void)headRequest;
  std::string h = "HTTP/1.1 " + std::to_string(res.status_) + " " + statusText(res.status_) + "\r\n";
  auto& hd = res.headers_;
  if (!hd.has("Date")) hd.set("Date", httpDate(base::WallClock::now()));
  if (chunked) {
    hd.del("Content-Length");
    hd.set("Transfer-Encoding", "chunked");
  }
  if (closeAfter) hd.set("Connection", "close");
  for (const auto& [k, v] : hd.all()) {
    h += k;
    h += ": ";
    // A header value never carries a line break.
    for (char c : v) h.push_back(c == '\r' || c == '\n' ? ' ' : c);
    h += "\r\n";
  }
  h += "\r\n";
  res.committed_ = true;
  return sendAll(h);
}

bool Connection::flush(Response& res) {
  if (broken_) return false;
  if (!res.committed_) {
    // A streamed answer: chunked on HTTP/1.1, close-delimited on HTTP/1.0.
    chunked_ = !http10_ && !res.headers_.has("Content-Length");
    if (http10_) close_ = true;
    if (!sendHead(res, chunked_, close_, headRequest_)) return false;
  }
  if (headRequest_ || res.body_.empty() || !bodyAllowed(res.status_)) {
    res.body_.clear();
    return !broken_;
  }
  bool ok;
  if (chunked_) {
    char sz[32];
    int n = snprintf(sz, sizeof sz, "%zx\r\n", res.body_.size());
    ok = sendAll(std::string_view(sz, static_cast<size_t>(n))) && sendAll(res.body_) && sendAll("\r\n");
  } else {
    ok = sendAll(res.body_);
  }
  res.body_.clear();
  return ok;
}

bool Connection::clientGone(std::chrono::milliseconds wait) {
  if (broken_) return true;
  auto until = Clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc > 0) {
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
      char c;
      ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) return true;
      // The client sent more bytes (a pipelined request): nothing to do now
      // but wait out the tick without spinning.
      if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
      return false;
    }
    return false;
  }
}

void Connection::ownError(int status, std::string_view text) {
  Response res;
  for (const auto& [k, v] : srv_.opts_.defaultHeaders.all()) res.headers().set(k, v);
  httpError(res, status, text);
  res.headers().set("Content-Length", std::to_string(res.body_.size()));
  close_ = true;
  if (sendHead(res, false, true, false)) sendAll(res.body_);
}

void Connection::finish(Response& res) {
  if (broken_) return;
  if (res.committed_) {
    // A streamed answer ends here.
    flush(res);
    if (chunked_ && !headRequest_) sendAll("0\r\n\r\n");
    return;
  }
  bool hasBody = bodyAllowed(res.status_);
  int64_t len = res.fileFd_ >= 0 ? res.fileLen_ : static_cast<int64_t>(res.body_.size());
  if (hasBody) res.headers_.set("Content-Length", std::to_string(len));
  else res.headers_.del("Content-Length");
  if (!sendHead(res, false, close_, headRequest_)) return;
  if (headRequest_ || !hasBody) return;
  if (res.fileFd_ < 0) {
    sendAll(res.body_);
    return;
  }
  char buf[256 * 1024];
  int64_t off = res.fileOff_, left = res.fileLen_;
  while (left > 0) {
    ssize_t n = ::pread(res.fileFd_, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file shrank under us: the announced length cannot be kept.
      close_ = true;
      broken_ = true;
      return;
    }
    if (!sendAll(std::string_view(buf, static_cast<size_t>(n)))) return;
    off += n;
    left -= n;
  }
}

bool Connection::serveOne(bool first) {
  auto& opts = srv_.opts_;
  if (!first && buf_.size() == 0) {
    // Idle keep-alive: wait for the first byte without a busy loop.
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(opts.idleTimeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0 || srv_.stopping_) return false;
  }
  parser_.emplace();
  auto& p = *parser_;
  p.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
  // Bodies are capped per handler; Beast 1.74 mishandles an empty limit.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  auto start = Clock::now();
  stream_.setDeadline(start + opts.headerTimeout);
  bsys::error_code ec;
  http::read_header(stream_, buf_, p, ec);
  if (ec) {
    if (ec == http::error::header_limit) ownError(431, "431 Request Header Fields Too Large");
    else if (ec == boost::asio::error::eof || ec == http::error::end_of_stream ||
             ec == boost::asio::error::timed_out || ec == boost::asio::error::connection_reset)
      ;  // the client left or was too slow: just close
    else ownError(400, "400 Bad Request");
    return false;
  }
  stream_.setDeadline(start + opts.readTimeout);

  auto& msg = p.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  http10_ = msg.version() == 10;
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.host = std::string(msg[http::field::host]);
  req.remoteAddr = remote_;
  if (msg.version() == 11 && req.host.empty() && msg.count(http::field::host) == 0) {
    ownError(400, "400 Bad Request: missing required Host header");
    return false;
  }
  std::string_view tgt = req.target;
  if (tgt.rfind("http://", 0) == 0 || tgt.rfind("https://", 0) == 0) {
    size_t s = tgt.find('/', tgt.find("//") + 2);
    tgt = s == std::string_view::npos ? std::string_view("/") : tgt.substr(s);
  }
  size_t q = tgt.find('?');
  req.path = decodePath(tgt.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(tgt.substr(q + 1));
  if (req.path.empty() || req.path.front() != '/') {
    if (req.method != "OPTIONS" || req.target != "*") {
      ownError(400, "400 Bad Request");
      return false;
    }
  }
  if (auto cl = p.content_length()) req.contentLength = static_cast<int64_t>(*cl);
  else if (p.chunked()) req.contentLength = -1;
  else req.contentLength = 0;
  headRequest_ = req.method == "HEAD";
  close_ = !p.keep_alive();
  chunked_ = false;
  expectContinue_ = equalFold(std::string(msg[http::field::expect]), "100-continue") && !p.is_done();

  ParserBody body(*this);
  req.setBodySource(&body);
  Response res;
  res.attach(this);
  for (const auto& [k, v] : opts.defaultHeaders.all()) res.headers().set(k, v);
  try {
    srv_.handler_(req, res);
  } catch (const std::exception& e) {
    if (opts.log) opts.log(std::string("http: panic serving ") + remote_ + ": " + e.what());
    if (!res.committed()) {
      Response fresh;
      for (const auto& [k, v] : opts.defaultHeaders.all()) fresh.headers().set(k, v);
      httpError(fresh, 500, "internal server error");
      close_ = true;
      finish(fresh);
      return false;
    }
    close_ = true;
  }
  if (req.bodyTooLarge()) close_ = true;
  if (!broken_ && !close_ && !p.is_done()) {
    // Drain a small unread body so the connection can be reused.
    if (expectContinue_) close_ = true;
    else {
      char sink[16384];
      size_t drained = 0;
      while (!p.is_done() && drained < 256 * 1024) {
        auto r = body.read(sink, sizeof sink);
        if (!r || *r == 0) break;
        drained += *r;
      }
      if (!p.is_done()) close_ = true;
    }
  }
  finish(res);
  parser_.reset();
  return !close_ && !broken_ && !srv_.stopping_;
}

void Connection::run() {
  bool first = true;
  while (serveOne(first)) first = false;
  ::shutdown(fd_, SHUT_WR);
  srv_.connectionDone(fd_);
}

// ---- Response methods that need the connection

bool Response::flush() {
  if (!conn_) {
    committed_ = true;
    return true;
  }
  return conn_->flush(*this);
}

bool Response::clientGone(std::chrono::milliseconds wait) {
  if (!conn_) {
    std::this_thread::sleep_for(wait);
    return false;
  }
  return conn_->clientGone(wait);
}

// ---- Server

Server::Server(Handler handler, ServerOptions opts) : handler_(std::move(handler)), opts_(std::move(opts)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeR_ = fds[0];
    wakeW_ = fds[1];
  }
}

Server::~Server() {
  stop();
  if (wakeR_ >= 0) ::close(wakeR_);
  if (wakeW_ >= 0) ::close(wakeW_);
}

base::Result<void> Server::listen(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::errorf("listen tcp {}: missing port in address", addr);
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return base::errorf("listen tcp {}: {}", addr, gai_strerror(rc));
  std::string lastErr = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = std::strerror(errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
      lastErr = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    listenFd_ = fd;
    freeaddrinfo(res);
    return base::ok();
  }
  freeaddrinfo(res);
  return base::errorf("listen tcp {}: bind: {}", addr, lastErr);
}

namespace {

void* connectionMain(void* arg) {
  std::unique_ptr<Connection> conn(static_cast<Connection*>(arg));
  conn->run();
  return nullptr;
}

}  // namespace

base::Result<void> Server::serve() {
  if (listenFd_ < 0) return base::Error("http: server is not listening");
  while (!stopping_) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return conns_.size() < opts_.maxConnections || stopping_; });
    }
    if (stopping_) break;
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeR_, POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return base::errorf("http: poll: {}", std::strerror(errno));
    if (stopping_) break;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return base::errorf("http: accept: {}", std::strerror(errno));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* conn = new Connection(*this, fd, formatAddr(ss));
    {
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    if (pthread_create(&th, &attr, connectionMain, conn) != 0) {
      delete conn;  // closes nothing: drop it ourselves
      connectionDone(fd);
    }
    pthread_attr_destroy(&attr);
  }
  return base::ok();
}

void Server::connectionDone(int fd) {
  {
    std::lock_guard lock(mu_);
    std::erase(conns_, fd);
    ::close(fd);
    cv_.notify_all();
  }
}

void Server::start() {
  thread_ = std::make_unique<std::thread>([this] { (void)serve(); });
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  if (wakeW_ >= 0) {
    char c = 1;
    (void)!::write(wakeW_, &c, 1);
  }
  cv_.notify_all();
  if (thread_ && thread_->joinable()) thread_->join();
  {
    std::lock_guard lock(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return conns_.empty(); });
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

size_t Server::openConnections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace httpd
