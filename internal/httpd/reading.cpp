// Reading a request: its header (with the caps on its size and fields),
// its framing, the request made of it and its route's decision, and its
// body, read by the loop or through the parser by the handler.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>
#include <limits>

#include "httpd/connection.h"

namespace httpd {

namespace {

// countHeaderLines goes on counting the lines of a header in what has come
// (d), from `at` on, where the count so far is `lines`; it moves `at` past
// what it counted and stops at the header's end, at a line feed whose next
// line has not come yet, or once past most.
size_t countHeaderLines(std::string_view d, size_t& at, size_t lines, size_t most) {
  for (size_t i = d.find('\n', at); i != std::string_view::npos; i = d.find('\n', i + 1)) {
    if (i + 1 >= d.size() || (d[i + 1] == '\r' && i + 2 >= d.size())) {
      at = i;  // looked at again when more has come
      return lines;
    }
    at = i + 1;
    // An empty line ends the header.
    if (d[i + 1] == '\n' || (d[i + 1] == '\r' && d[i + 2] == '\n')) return lines + 1;
    if (++lines > most) return lines;
  }
  at = d.size();
  return lines;
}

// hasFoldedLine tells whether a header holds a line that begins with a
// space or tab (an obsolete continuation of the line before).
bool hasFoldedLine(std::string_view header) {
  for (size_t i = header.find('\n'); i != std::string_view::npos && i + 1 < header.size();
       i = header.find('\n', i + 1))
    if (header[i + 1] == ' ' || header[i + 1] == '\t') return true;
  return false;
}

// plainLength tells whether a Content-Length value is one decimal number.
bool plainLength(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// PollStream is the blocking stream a handler reads a request body through;
// reads honour the request's read deadline.
class PollStream {
 public:
  explicit PollStream(Connection& c) : c_(c) {}
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, bsys::error_code& ec) {
    ec = {};
    auto it = asio::buffer_sequence_begin(buffers);
    auto end = asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(c_.fd(), b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec.assign(errno, bsys::system_category());
          return 0;
        }
        if (c_.noWait_) {
          ec = asio::error::would_block;
          return 0;
        }
        if (!waitFd(c_.fd(), POLLIN, c_.bodyStallDeadline())) {
          ec = asio::error::timed_out;
          return 0;
        }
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
  Connection& c_;
};

base::Result<size_t> ParserBody::read(char* out, size_t n) {
  auto& p = *c_.parser_;
  if (p.is_done() || n == 0) return size_t{0};
  if (c_.broken_ || c_.badFraming_) return base::Error("http: request body cannot be read");
  if (c_.expectContinue_) {
    c_.expectContinue_ = false;
    if (!c_.sendAll("HTTP/1.1 100 Continue\r\n\r\n")) return base::Error("http: connection lost");
  }
  PollStream stream(c_);
  for (;;) {
    p.get().body().data = out;
    p.get().body().size = n;
    bsys::error_code ec;
    http::read(stream, *c_.buf_, p, ec);
    size_t got = n - p.get().body().size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec == asio::error::would_block) {
      // Only what had come was wanted: the connection cannot be reused.
      c_.close_ = true;
      if (got > 0) return got;
      return base::Error("http: request body not read");
    }
    if (ec) {
      c_.close_ = true;
      bool io = ec == asio::error::timed_out || ec == asio::error::eof || ec == http::error::end_of_stream ||
                ec.category() == bsys::system_category();
      if (io) c_.broken_ = true;
      else c_.badFraming_ = true;  // a bad chunk or similar: answered 400
      if (got > 0) return got;
      return base::Error(ec == asio::error::timed_out ? "http: request body read timed out"
                         : io                         ? "http: unexpected end of request body"
                                                      : "http: malformed request body");
    }
    if (got > 0 || p.is_done()) return got;
  }
}

// readHeader begins to read a request's header: the first, one pipelined
// after an answer, or (fromIdle) one that may have begun after idling or
// while the last answer is delivered, which begins when its first byte is
// read.
void Connection::readHeader(bool fromIdle) {
  if (phase_ == Phase::closed) return;
  if (core_->stopping) return close();
  if (!buf_) buf_ = std::make_unique<boost::beast::flat_buffer>(core_->opts.maxHeaderBytes + 16384);
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_->opts.maxHeaderBytes));
  // Bodies are capped per handler; Beast 1.74 mishandles an empty limit.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  headerTimed_ = false;
  headerFields_ = headerChars_ = 0;
  headerScanned_ = headerLines_ = 0;
  ownerScan_ = 0;
  ownerChecks_ = 0;  // a few looks per request
  if (!fromIdle) {
    headerStart_ = Clock::now();
    if (!become(Phase::header)) return close();
  }
  parseHeader();
}

// parseHeader feeds the parser what has come and reads what the socket
// holds; it waits for more only when the header is not complete.
void Connection::parseHeader() {
  for (;;) {
    if (buf_->size() > 0) {
      // The parser makes a record of every field at once: a header with
      // more fields than allowed is refused before it gets them.
      auto* d0 = static_cast<const char*>(buf_->data().data());
      headerLines_ = countHeaderLines(std::string_view(d0, buf_->size()), headerScanned_, headerLines_,
                                      core_->opts.maxHeaderFields + 1);
      if (headerLines_ > core_->opts.maxHeaderFields + 1) return ownError(431, "431 Request Header Fields Too Large");
      bsys::error_code ec;
      size_t used = parser_->put(buf_->data(), ec);
      if (!ec && parser_->is_header_done()) {
        // The parser takes the header whole: look at its lines for folds.
        auto* d = static_cast<const char*>(buf_->data().data());
        folded_ = hasFoldedLine(std::string_view(d, std::min(used, buf_->size())));
        buf_->consume(used);
        return onHeader({});
      }
      buf_->consume(used);
      headerScanned_ -= std::min(headerScanned_, used);
      ownerScan_ -= std::min(ownerScan_, used);
      if (ec && ec != http::error::need_more) return onHeader(ec);
    }
    size_t room = buf_->max_size() - buf_->size();
    if (room == 0) return onHeader(http::error::header_limit);
    size_t want = std::min(room, std::max<size_t>(2048, buf_->capacity() - buf_->size()));
    auto space = buf_->prepare(want);
    ssize_t n = ::recv(fd(), space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      buf_->commit(static_cast<size_t>(n));
      // A request after an answer: its client has the answer (or pipelines).
      if (phase_ == Phase::idle || phase_ == Phase::delivering) {
        headerStart_ = Clock::now();
        if (!become(Phase::header)) return close();
      }
      if (!outside_) core_->account.heard(seat_);
      if (!recount()) return close();
      if (!outside_ && !owner_ && core_->opts.isOwner) ownerEarly();
      continue;
    }
    if (n == 0 && phase_ == Phase::delivering && buf_->size() == 0) {
      buf_.reset();
      parser_.reset();
      return clientEnded();
    }
    if (n == 0) return onHeader(buf_->size() == 0 ? http::error::end_of_stream : http::error::partial_message);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return close();
    if (phase_ == Phase::idle || phase_ == Phase::delivering) {
      buf_.reset();
      parser_.reset();
      return idleWait();
    }
    break;
  }
  // A header that does not come whole in time ends the connection.
  if (!headerTimed_) {
    headerTimed_ = true;
    setDeadline(headerStart_ + core_->opts.headerTimeout);
  }
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](bsys::error_code ec) {
    if (self->phase_ != Phase::header) return;
    if (ec) return self->close();
    self->parseHeader();
  });
}

const char* Connection::framingError() {
  auto& msg = parser_->get();
  // Strict framing: one Host, and a body framed one way only.
  auto te = msg.count(http::field::transfer_encoding);
  auto cl = msg.count(http::field::content_length);
  bool bad = folded_ || msg.count(http::field::host) > 1 || te > 1 || cl > 1 ||
             (cl == 1 && !plainLength(msg[http::field::content_length])) ||
             (te == 1 && (!equalFold(msg[http::field::transfer_encoding], "chunked") || cl > 0));
  if (bad) return "400 Bad Request";
  if (msg.version() == 11 && msg.count(http::field::host) == 0) return "400 Bad Request: missing required Host header";
  return nullptr;
}

void Connection::onHeader(bsys::error_code ec) {
  if (phase_ == Phase::closed) return;
  if (ec) {
    if (ec == http::error::header_limit) {
      // A request line that alone passes the limit is a 414 (the parser
      // has taken no request line then).
      if (parser_->get().target().empty()) ownError(414, "414 Request URI Too Long");
      else ownError(431, "431 Request Header Fields Too Large");
    } else if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
               ec == asio::error::connection_reset || ec == asio::error::bad_descriptor || ec == asio::error::timed_out || timedOut_) {
      close();  // the client left or was too slow
    } else {
      ownError(400, "400 Bad Request");
    }
    return;
  }
  if (const char* bad = framingError()) return ownError(400, bad);
  startRequest();
}

// startRequest takes a request whose header is in. Its route and gates
// decide on the header alone (a refusal leaves at once, the body unread);
// then the body is read by the loop, without a thread, unless it is here
// already or is the owner's upload that streams to its handler; and the
// handler runs once, on the whole of it.
void Connection::startRequest() {
  auto& opts = core_->opts;
  auto& p = *parser_;
  auto& msg = p.get();
  readDeadline_ = Clock::now() + opts.readTimeout;
  broken_ = badFraming_ = false;
  flushed_ = false;
  pastCap_ = false;
  preBody_.clear();
  route_ = nullptr;
  req_ = std::make_unique<Request>();
  res_ = std::make_unique<Response>();
  Request& req = *req_;
  Response& res = *res_;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  http10_ = msg.version() == 10;
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.host = std::string(msg[http::field::host]);
  req.remoteAddr = remote_;
  std::string_view tgt = req.target;
  if (tgt.rfind("http://", 0) == 0 || tgt.rfind("https://", 0) == 0) {
    size_t s = tgt.find('/', tgt.find("//") + 2);
    tgt = s == std::string_view::npos ? std::string_view("/") : tgt.substr(s);
  }
  size_t q = tgt.find('?');
  req.path = decodePath(tgt.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(tgt.substr(q + 1));
  headRequest_ = req.method == "HEAD";
  close_ = !p.keep_alive();
  chunked_ = false;
  for (const auto& [k, v] : opts.defaultHeaders.all()) res.headers().set(k, v);
  res.attach(this);
  auto length = p.content_length();
  if (length) req.contentLength = static_cast<int64_t>(*length);
  else if (p.chunked()) req.contentLength = -1;
  else req.contentLength = 0;
  // No interim answer goes to an HTTP/1.0 client.
  expectContinue_ = !http10_ && equalFold(std::string(msg[http::field::expect]), "100-continue") && !p.is_done();
  bool remembered = outside_ && !owner_;  // let past the account for a sign-in
  if (!owner_ && opts.isOwner && opts.isOwner(req)) owner_ = true;
  req.ownerShown = owner_;
  if (owner_) core_->ownerPlaces.seen(host_);
  // A browser the owner signed in from is let past the strangers' account
  // for its sign-in only, a few connections at a time (README.md); its
  // connection's other requests are a stranger's.
  bool signIn = !owner_ && opts.isRemembered && opts.isRemembered(req);
  if (remembered && (owner_ || !signIn)) {
    core_->letGoRemembered(key_);
    if (!owner_) {
      outside_ = false;
      core_->account.rejoin(seat_);
      int unsent = static_cast<int>(kSendQueue / 2);
      ::setsockopt(fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
      notSent_ = 0;
    }
  } else if (!outside_ && (owner_ || (signIn && core_->takeRemembered(key_)))) {
    leaveAccount();
  }
  if (!outside_) {
    // The parser's record of the header and the request's copy of it.
    size_t bytes = req.target.size();
    for (const auto& [k, v] : req.headers.all()) bytes += k.size() + v.size();
    headerFields_ = req.headers.all().size();
    headerChars_ = bytes;
  }
  // Its header is whole; a body still to come keeps it on its header.
  bodyStart_ = bodyHeardAt_ = Clock::now();
  bodyPending_ = !p.is_done() && !(length && *length == 0);
  if (!enterHandler()) return close();
  if (req.path.empty() || req.path.front() != '/') {
    if (req.method != "OPTIONS" || req.target != "*") {
      close_ = true;
      httpError(res, 400, "400 Bad Request");
      return endRequest(res, req);
    }
  }
  try {
    route_ = core_->dispatch(req, res);
  } catch (const std::exception& e) {
    core_->log(std::string("http: panic serving ") + remote_ + ": " + e.what());
    route_ = nullptr;
    close_ = true;
    replaceWithError(res, 500, "internal server error");
  }
  if (!route_ || !route_->handles()) return endRequest(res, req);  // refused, or answered on the header

  if (p.is_done() || (length && *length == 0)) return runHandler(nullptr);
  // The owner's upload streams to its handler, which answers a body past
  // the cap itself; every other body is read by the loop (what came with
  // the header first).
  if (route_->streamsOwnerBody && owner_) return runHandler(nullptr);
  if (length && static_cast<int64_t>(*length) > route_->capFor(req)) {
    // Never read: the answer says so at once.
    pastCap_ = true;
    close_ = true;
    replaceWithError(res, 413, route_->tooLarge);
    route_ = nullptr;
    return endRequest(res, req);
  }
  leaveHandler();
  startBody();
}

// bodyStallDeadline is when a body read that takes nothing gives up: the
// stall time from now, and never past the whole request's time.
Clock::time_point Connection::bodyStallDeadline() const {
  return std::min(readDeadline_, Clock::now() + core_->opts.readStallTimeout);
}

// bodyDeadline is when the loop's body read gives up: the stall time after
// its last byte came, never past the whole request's time; for a client
// that has not shown the owner's session, the minimum rate too: after the
// grace, its body must have kept the rate on average since it began.
Clock::time_point Connection::bodyDeadline() const {
  auto t = std::min(readDeadline_, bodyHeardAt_ + core_->opts.readStallTimeout);
  auto& o = core_->opts;
  if (owner_ || o.minBodyRate == 0) return t;
  auto allowed = o.bodyGrace + std::chrono::milliseconds(preBody_.size() * 1000 / o.minBodyRate);
  return std::min(t, bodyStart_ + allowed);
}

// releaseBody gives back what the body held of the budget.
void Connection::releaseBody() {
  memBody_.reset();
  preBody_.clear();
  preBody_.shrink_to_fit();
}

// startBody reads the body on the loop (no thread waits for it), up to
// its route's cap; then the handler runs on the whole of it.
void Connection::startBody() {
  if (!become(Phase::body)) return close();
  if (expectContinue_) {
    expectContinue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ssize_t w = ::send(fd(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w != static_cast<ssize_t>(kContinue.size())) return close();
  }
  // A stranger's body holds what it has sent, not what it declared; its
  // connection keeps no more buffer than what has come (a header near the
  // limit left one of twice that size).
  if (auto n = req_->contentLength; n > 0 && outside_) preBody_.reserve(static_cast<size_t>(n));
  if (!outside_) {
    buf_->shrink_to_fit();
    recount();  // less than before: it always fits
  }
  setDeadline(bodyDeadline());
  pumpBody();
}

// paceBody moves a body between its two phases: it keeps the minimum rate,
// measured from the header's end, with no grace (flowing), or it has not
// begun or has fallen behind (on its header still). Its deadline is when
// it falls behind, and then the body's own.
bool Connection::paceBody() {
  auto& o = core_->opts;
  if (outside_) {
    if (!become(Phase::flowing)) return false;
    setDeadline(bodyDeadline());
    return true;
  }
  auto due = o.minBodyRate == 0 ? Clock::time_point::max()
                                : bodyStart_ + std::chrono::milliseconds(preBody_.size() * 1000 / o.minBodyRate);
  bool keeping = !preBody_.empty() && Clock::now() < due;
  if (!become(keeping ? Phase::flowing : Phase::body)) return false;
  setDeadline(keeping ? std::min(due, bodyDeadline()) : bodyDeadline());
  return true;
}

void Connection::pumpBody() {
  if (phase_ != Phase::body && phase_ != Phase::flowing) return;
  auto& p = *parser_;
  const size_t cap = static_cast<size_t>(std::max<int64_t>(route_->capFor(*req_), 0));
  for (;;) {
    // What has come goes through the parser into preBody_, one byte past
    // the cap at most.
    while (buf_->size() > 0 && !p.is_done() && preBody_.size() <= cap) {
      char tmp[16384];
      size_t room = std::min(sizeof tmp, cap + 1 - preBody_.size());
      p.get().body().data = tmp;
      p.get().body().size = room;
      bsys::error_code ec;
      size_t used = p.put(buf_->data(), ec);
      buf_->consume(used);
      size_t got = room - p.get().body().size;
      if (preBody_.size() + got > preBody_.capacity()) {
        // Grown by a quarter, not doubled, and never past what the body
        // declared: the account counts what is held.
        size_t want = preBody_.size() + got + preBody_.size() / 4;
        if (req_->contentLength > 0) want = std::min(want, static_cast<size_t>(req_->contentLength));
        preBody_.reserve(std::max(std::min(want, cap + 1), preBody_.size() + got));
      }
      preBody_.append(tmp, got);
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::need_more) break;
      if (ec) {
        releaseBody();
        return ownError(400, "400 Bad Request");
      }
      if (used == 0 && got == 0) break;
    }
    if (preBody_.size() > cap) {
      releaseBody();
      pastCap_ = true;
      return ownError(413, route_->tooLarge);
    }
    if (p.is_done()) {
      deadline_ = Clock::time_point::max();
      bodyPending_ = false;
      memBody_ = std::make_unique<MemoryBody>(*this);
      return runHandler(memBody_.get());
    }
    // A stranger's reads reuse the buffer they have, growing it only when
    // it fills, as the header's do.
    size_t room = buf_->max_size() - buf_->size();
    size_t want = outside_ ? 16384 : std::max<size_t>(2048, buf_->capacity() - buf_->size());
    auto space = buf_->prepare(std::min(room, want));
    ssize_t n = ::recv(fd(), space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      buf_->commit(static_cast<size_t>(n));
      bodyHeardAt_ = Clock::now();
      if (!recount()) return busyAnswer();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return close();  // the client left before its body was whole
  }
  if (!paceBody()) return busyAnswer();
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](bsys::error_code ec) {
    if (self->phase_ != Phase::body && self->phase_ != Phase::flowing) return;
    if (ec) return self->close();
    self->pumpBody();
  });
}

}  // namespace httpd
