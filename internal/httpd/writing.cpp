// Writing an answer: its head, the loop's writes of it (and of a file with
// sendfile), the lingering close, and the handler's own blocking writes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

#include "httpd/connection.h"

namespace httpd {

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
    case 414: return "Request URI Too Long";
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

// The Date header, formatted once a second.
std::string dateNow() {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  if (now != last) {
    last = now;
    text = httpDate(base::WallClock::from_time_t(now));
  }
  return text;
}

}  // namespace

std::string chunkHead(size_t n) {
  char sz[32];
  int k = snprintf(sz, sizeof sz, "%zx\r\n", n);
  return std::string(sz, static_cast<size_t>(k));
}

// While a large answer is sent, the kernel's queue is looked at once a
// round trip, and no more often than this.
constexpr auto kLookWhileSending = std::chrono::milliseconds(5);
// An answer the kernel took whole at once and no larger than this is
// small: its client has it within a round trip or so, and the kernel's
// queue is not looked at unless something hangs on it.
constexpr size_t kSmallAnswer = kSendQueue;
// How long a small answer counts as being delivered when no next request
// shows that its client has it: then the kernel's queue is looked at once.
constexpr auto kSmallAnswerLook = std::chrono::milliseconds(100);
// What a stranger's socket may hold unsent: kSendQueue / 2 at first (a slow
// reader's bound), then up to twice what its client lets be in flight in a
// round trip, never more than this.
constexpr int kUnsentMost = 1 << 20;

bool waitFd(int fd, short events, Clock::time_point deadline, short* revents) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    if (rc == 0) {
      if (left == 0) return false;
      continue;
    }
    if (revents) *revents = p.revents;
    return true;
  }
}

void Connection::ownError(int status, std::string_view text, bool retryLater) {
  Response res;
  for (const auto& [k, v] : core_->opts.defaultHeaders.all()) res.headers().set(k, v);
  httpError(res, status, text);
  if (retryLater) {
    res.headers().set("Retry-After", "5");
    res.headers().set("Cache-Control", "no-store");
  }
  deadline_ = Clock::time_point::max();  // the writing phase sets its own
  res.headers().set("Content-Length", std::to_string(res.body_.size()));
  res.headers().set("Date", dateNow());
  res.headers().set("Connection", "close");
  close_ = true;
  out_ = head(res, false) + res.body_;
  outOff_ = 0;
  writeOut();
}

// busyAnswer: the body's connection had to give way to others (its
// address's share, or the strangers' total, is full).
void Connection::busyAnswer() {
  releaseBody();
  core_->logRefusal(host_, "a request body", "strangers hold as much as the server takes at once");
  ownError(503, "the server is busy; try again in a moment", true);
}

std::string Connection::head(Response& res, bool chunked) {
  written_ = 0;  // a new answer
  waited_ = false;
  std::string h;
  h.reserve(512);
  h += "HTTP/1.1 ";
  h += std::to_string(res.status_);
  h += ' ';
  h += statusText(res.status_);
  h += "\r\n";
  auto& hd = res.headers_;
  if (!hd.has("Date")) hd.set("Date", dateNow());
  if (chunked) {
    hd.del("Content-Length");
    hd.set("Transfer-Encoding", "chunked");
  }
  if (close_) hd.set("Connection", "close");
  for (const auto& [k, v] : hd.all()) {
    h += k;
    h += ": ";
    // A header value never carries a line break.
    for (char c : v) h.push_back(c == '\r' || c == '\n' ? ' ' : c);
    h += "\r\n";
  }
  h += "\r\n";
  res.committed_ = true;
  return h;
}

// writeOut sends out_ and then the file part, waiting for the socket when
// it is full; a client that takes no bytes for the stall time is dropped.
void Connection::writeOut() {
  if (phase_ == Phase::closed) return;
  become(Phase::writing);  // one that gave way sends what the socket takes now, and no more
  bool progress = false;
  // A send that takes less than offered means the socket is full: wait
  // for room rather than ask again at once.
  while (outOff_ < out_.size()) {
    size_t want = out_.size() - outOff_;
    ssize_t w = ::send(fd(), out_.data() + outOff_, want, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      outOff_ += static_cast<size_t>(w);
      written_ += static_cast<size_t>(w);
      progress = true;
      if (static_cast<size_t>(w) < want) return onWritable(progress);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return onWritable(progress);
    return close();
  }
  if (!out_.empty()) {
    out_.clear();
    out_.shrink_to_fit();
    outOff_ = 0;
  }
  while (fileLeft_ > 0) {
    off_t off = fileOff_;
    auto want = static_cast<size_t>(std::min<int64_t>(fileLeft_, 2 << 20));
    ssize_t w = ::sendfile(fd(), fileFd_, &off, want);
    if (w > 0) {
      fileOff_ += w;
      fileLeft_ -= w;
      written_ += static_cast<size_t>(w);
      progress = true;
      if (static_cast<size_t>(w) < want && fileLeft_ > 0) return onWritable(progress);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return onWritable(progress);
    // The file shrank under us, or the client went: the length announced
    // cannot be kept.
    return close();
  }
  if (fileFd_ >= 0) {
    ::close(fileFd_);
    fileFd_ = -1;
    int zero = 0;  // the last piece leaves now
    ::setsockopt(fd(), IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
  }
  afterAnswer();
}

// onWritable waits until the socket takes more; `progress` tells whether
// bytes went out since the last wait. A stranger's answer that fills the
// socket is a large one: while it is sent, the kernel's queue is looked at
// now and then (not at every wait), for what its client takes and for the
// bound on what may wait unsent.
void Connection::onWritable(bool progress) {
  auto now = Clock::now();
  waited_ = true;
  if (progress) sentAt_ = now;
  if (!outside_ && (!progress || now >= nextLook_)) {
    noteTaken(now);
    nextLook_ = now + std::max<Clock::duration>(rtt_, kLookWhileSending);
  }
  if (gaveWay_) return close();
  if (progress || deadline_ == Clock::time_point::max()) setDeadline(now + core_->opts.writeStallTimeout);
  sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](bsys::error_code ec) {
    if (self->phase_ != Phase::writing) return;
    if (ec) return self->close();
    self->writeOut();
  });
}

void Connection::afterAnswer() {
  if (phase_ == Phase::closed) return;
  sentAt_ = Clock::now();
  if (gaveWay_) return close();
  if (close_ || broken_ || core_->stopping) return lingerClose();
  if (buf_ && buf_->size() > 0) {
    // A pipelined request: taken up from the loop, not from inside this
    // answer's call chain, which would grow with every request.
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::writing) self->readHeader();
    });
    return;
  }
  waitIdle();
}

// A closing connection reads what the client still sends until the client
// has been quiet for kLingerQuiet, and for kLingerMost at the most: a client
// still sending a refused upload (over a slow link, or on a busy machine)
// gets to the end of it and reads the refusal, where a close with its data
// unread would reset the connection and lose the answer.
constexpr auto kLingerQuiet = std::chrono::seconds(2);
constexpr auto kLingerMost = std::chrono::seconds(30);
// A client that has acknowledged nothing for this long, with something to
// take, takes nothing: made to give way, it is reset.
constexpr auto kTakesNothing = std::chrono::seconds(1);
// How often the kernel's queue is looked at while an answer is taken: from
// about a round trip, twice as long each time, up to this.
constexpr auto kDrainCheckMost = std::chrono::milliseconds(250);

// lingerClose ends the sending side and reads what the client still sends
// for a while, so an answer is not lost to a reset.
void Connection::lingerClose() {
  if (phase_ == Phase::closed) return;
  ::shutdown(fd(), SHUT_WR);
  shutWrite_ = true;
  buf_.reset();
  parser_.reset();
  preBody_.clear();
  preBody_.shrink_to_fit();
  memBody_.reset();
  awaitAcks(true);
}

// awaitAcks follows an answer that is all with the kernel: until the
// client has acknowledged it, the connection is delivering it (progress),
// reading what the client sends meanwhile (closing), or waiting for the
// next request too (keep-alive), which shows that the client has the
// answer; then it closes after its answer, or idles. A small answer the
// kernel took whole is not looked for in the kernel's queue now: only when
// a decision hangs on it (the connection made to give way, or no next
// request after kSmallAnswerLook); a large one is followed from now on.
void Connection::awaitAcks(bool closing) {
  auto now = Clock::now();
  size_t written = written_;
  bool waited = waited_;
  written_ = 0;
  waited_ = false;
  if (written == 0) {
    queued_ = 0;
  } else if (!waited && written <= kSmallAnswer) {
    queued_ = written;  // at the most
    drainChecks_ = 0;
    setDeadline(now + kSmallAnswerLook);
  } else {
    queued_ = lookAtQueue(false).queued;
    // Once the client has the answer, the end's acknowledgement may wait
    // for its next segment.
    if (shutWrite_ && queued_ > 0) queued_--;
    if (queued_ > 0) {
      noteTaken(now);
      drainChecks_ = 0;
      nextDrainCheck(now);
    }
  }
  if (queued_ == 0) {
    tookAt_ = now;
    return delivered(false);
  }
  if (!become(Phase::delivering)) return close();
  if (closing) {
    if (!peerShut_) discardInput(Phase::delivering);
  } else if (peerShut_) {
    close_ = true;
  } else {
    idleWait();
  }
}

// delivered: the client has acknowledged the whole answer. waiting: a read
// of what the client sends is pending already.
void Connection::delivered(bool waiting) {
  auto now = Clock::now();
  if (core_->stopping) return close();
  if (close_ || broken_ || peerShut_) {
    if (peerShut_) return close();  // it has its answer and sends no more
    if (!become(Phase::closing)) return close();
    lingerEnd_ = now + kLingerMost;
    setDeadline(now + kLingerQuiet);
    if (!waiting) discardInput(Phase::closing);
    return;
  }
  if (!become(Phase::idle)) return close();
  setDeadline(now + core_->opts.idleTimeout);
  if (!waiting) idleWait();
}

// clientEnded: the client ended its sending side while its answer was
// being delivered: the kernel's queue is looked at once, and the
// connection ends as soon as the answer is taken.
void Connection::clientEnded() {
  peerShut_ = true;
  drainCheck();
}

// lookAtQueue reads the kernel's queue (and, with acked, what the client
// acknowledged), counted in the server's looks.
SendQueue Connection::lookAtQueue(bool acked) {
  core_->queueLooks.fetch_add(1, std::memory_order_relaxed);
  return sendQueue(fd(), acked);
}

// boundUnsent fits what a stranger's socket may hold unsent to what its
// client takes: twice what may be in flight in a round trip (the smaller
// of the client's window and the congestion window), so the network, not
// the service's refills, paces a fast download; a slow reader's window
// keeps it at kSendQueue / 2.  README.md: what a stranger holds.
void Connection::boundUnsent(const SendQueue& q) {
  if (outside_ || !q.windowKnown) return;
  size_t want = std::clamp<size_t>(2 * q.window, kSendQueue / 2, kUnsentMost);
  size_t now = notSent_ ? notSent_ : kSendQueue / 2;
  if (want * 4 >= now * 3 && want * 4 <= now * 5) return;  // within a quarter: as it is
  // What it may hold unsent is counted, so it grows only into bytes its
  // share and the total have free; it makes nobody give way.
  if (want > now && !core_->account.roomFor(seat_, want - now)) return;
  int v = static_cast<int>(want);
  if (::setsockopt(fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v) == 0) notSent_ = want;
}

// noteTaken looks at the kernel's queue: what is left of what was written,
// and whether the client acknowledged bytes since the last look.
void Connection::noteTaken(Clock::time_point now) {
  auto q = lookAtQueue(true);
  if (phase_ == Phase::writing) boundUnsent(q);
  if (shutWrite_ && q.queued > 0) q.queued--;
  bool draining = phase_ == Phase::delivering || phase_ == Phase::ending;
  if ((q.known && ackedKnown_ && q.acked != acked_) || (draining && q.queued < queued_)) tookAt_ = now;
  if (q.gone) peerGone_ = true;
  if (q.known) {
    acked_ = q.acked;
    ackedKnown_ = true;
    rtt_ = q.rtt;
  }
  queued_ = q.queued;
}

// takesNothing: for about a second nothing written has been acknowledged,
// and nothing was written.
bool Connection::takesNothing(Clock::time_point now) const {
  return now - std::max(tookAt_, sentAt_) >= kTakesNothing;
}

void Connection::nextDrainCheck(Clock::time_point now) {
  Clock::duration step = std::max<Clock::duration>(rtt_, std::chrono::milliseconds(1));
  step *= 1 << std::min(drainChecks_++, 8);
  setDeadline(now + std::min<Clock::duration>(step, kDrainCheckMost));
}

// drainCheck follows the kernel's queue of one delivering its answer or
// closing in order.
void Connection::drainCheck() {
  auto now = Clock::now();
  noteTaken(now);
  // A client that reset the connection takes nothing more: its queue
  // never empties, so it ends now rather than at the stall time.
  if (peerGone_) return finish(true);
  if (phase_ == Phase::ending) {
    if (queued_ == 0) return finish(false);
    if (takesNothing(now) || now >= endBy_) return finish(true);
    return nextDrainCheck(now);
  }
  if (queued_ == 0) return delivered(!peerShut_);
  if (now - std::max(tookAt_, sentAt_) >= core_->opts.writeStallTimeout) {
    timedOut_ = true;
    return close();
  }
  if (!recount()) return close();
  nextDrainCheck(now);
}

// endInOrder closes one made to give way while its client takes what was
// written: its sending side ends after what is queued, it lets go of all
// else it holds, and its socket closes once the client has acknowledged
// the rest, or with a reset once the client takes nothing for about a
// second or the stall time has passed. What it held stays counted in the
// strangers' account until it is gone.
void Connection::endInOrder(Clock::time_point now) {
  ::shutdown(fd(), SHUT_WR);
  shutWrite_ = true;
  if (fileFd_ >= 0) {
    ::close(fileFd_);
    fileFd_ = -1;
  }
  fileLeft_ = 0;
  letGo();
  outOff_ = 0;
  become(Phase::ending);
  endBy_ = now + core_->opts.writeStallTimeout;
  drainChecks_ = 0;
  nextDrainCheck(now);
  if (!peerShut_) discardInput(Phase::ending);
}

// discardInput reads and drops what the client sends while the
// connection stays in the phase `in` (from delivering, into closing); the
// end of its input closes it, once its answer is taken.
void Connection::discardInput(Phase in) {
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), in](bsys::error_code ec) {
    Phase now = self->phase_;
    if (now != in && !(in == Phase::delivering && now == Phase::closing)) return;
    if (ec) return self->close();
    char sink[4096];
    bool got = false;
    for (;;) {
      ssize_t n = ::recv(self->fd(), sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) {
        got = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (got && now == Phase::closing && !self->core_->stopping)
          self->setDeadline(std::min(Clock::now() + kLingerQuiet, self->lingerEnd_));
        return self->discardInput(now);
      }
      if (n == 0 && now == Phase::delivering) return self->clientEnded();  // it may have its answer
      if (n == 0 && now == Phase::ending) {
        self->peerShut_ = true;  // it still takes what is queued
        return;
      }
      return self->close();  // end of input or an error
    }
  });
}

// ---- The handler's side

bool Connection::sendAll(std::string_view a, std::string_view b) {
  if (broken_) return false;
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  int n = b.empty() ? 1 : 2;
  iovec* v = iov;
  auto deadline = Clock::now() + core_->opts.writeStallTimeout;
  while (n > 0) {
    if (v->iov_len == 0) {
      v++;
      n--;
      continue;
    }
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<size_t>(n);
    ssize_t w = ::sendmsg(fd(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waited_ = true;
        if (waitFd(fd(), POLLOUT, deadline)) continue;
      }
      broken_ = true;
      return false;
    }
    sentAt_ = Clock::now();
    deadline = sentAt_ + core_->opts.writeStallTimeout;
    written_ += static_cast<size_t>(w);
    auto left = static_cast<size_t>(w);
    while (n > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      v++;
      n--;
    }
    if (n > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return true;
}

bool Connection::flush(Response& res) {
  if (broken_) return false;
  flushed_ = true;
  std::string h;
  if (!res.committed_) {
    // A streamed answer: chunked on HTTP/1.1, close-delimited on HTTP/1.0.
    chunked_ = !http10_ && !res.headers_.has("Content-Length");
    if (http10_) close_ = true;
    h = head(res, chunked_);
  }
  if (headRequest_ || res.body_.empty() || !bodyAllowed(res.status_)) {
    res.body_.clear();
    return h.empty() ? !broken_ : sendAll(h);
  }
  bool ok;
  if (chunked_) {
    h += chunkHead(res.body_.size());
    res.body_ += "\r\n";
  }
  ok = sendAll(h, res.body_);
  res.body_.clear();
  return ok;
}

bool Connection::clientGone(std::chrono::milliseconds wait) {
  if (broken_) return true;
  auto until = Clock::now() + wait;
  for (;;) {
    short rev = 0;
    if (!waitFd(fd(), POLLIN | POLLRDHUP, until, &rev)) return false;
    if (rev & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char c;
    ssize_t n = ::recv(fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    // The client sent more bytes (a pipelined request): nothing to do now
    // but wait out the time without spinning.
    auto left = until - Clock::now();
    if (left > Clock::duration::zero()) std::this_thread::sleep_for(left);
    return false;
  }
}

// replaceWithError puts the server's own plain-text failure in place of
// what a handler answered (nothing of it was sent yet).
void Connection::replaceWithError(Response& res, int status, std::string_view text) {
  Response fresh;
  for (const auto& [k, v] : core_->opts.defaultHeaders.all()) fresh.headers().set(k, v);
  httpError(fresh, status, text);
  res.stream_.reset();
  if (res.fileFd_ >= 0) {
    ::close(res.fileFd_);
    res.fileFd_ = -1;
  }
  res.status_ = status;
  res.headers_ = fresh.headers_;
  res.body_ = fresh.body_;
}

// finishAnswer hands what the handler answered to the loop, which sends
// it at once and waits only for what the socket does not take.
void Connection::finishAnswer(Response& res, Request& req) {
  if (broken_) {
    leaveHandler();
    return close();
  }
  if (badFraming_ && !res.committed_) {
    // A body that cannot be framed: the server's own 400, then close.
    close_ = true;
    replaceWithError(res, 400, "400 Bad Request");
  }
  if (badFraming_) close_ = true;

  if (res.stream_ && headRequest_ && !res.committed_) {
    // HEAD: the stream's head alone, as it would begin, and no events.
    res.stream_.reset();
    chunked_ = !http10_;
    if (http10_) close_ = true;
    out_ = head(res, chunked_);
    outOff_ = 0;
    fileLeft_ = 0;
    leaveHandler();
    return writeOut();
  }
  if (res.stream_ && !res.committed_) {
    // Reserve the client's place among the address's streams.
    bool ok;
    {
      std::lock_guard lock(core_->mu);
      auto& a = core_->perAddr[key_];
      ok = a.streams < core_->opts.maxStreamsPerAddress;
      if (ok) {
        a.streams++;
        core_->streams++;
        countedStream_ = true;
      }
    }
    if (!ok) {
      core_->logRefusal(host_, "event streams", "too many at once from this address");
      replaceWithError(res, 429, "too many event streams from this address");
    } else {
      chunked_ = !http10_;
      if (http10_) close_ = true;
      std::string out = head(res, chunked_);
      if (!res.body_.empty() && !headRequest_) {
        if (chunked_) {
          out += chunkHead(res.body_.size());
          out += res.body_;
          out += "\r\n";
        } else {
          out += res.body_;
        }
      }
      leaveHandler();
      out_ = std::move(out);
      outOff_ = 0;
      streamReq_ = std::make_unique<Request>(std::move(req));
      stream_ = res.stream_;
      parser_.reset();
      buf_.reset();
      return startStream();
    }
  }

  if (res.committed_) {
    // A streamed answer ends here.
    flush(res);
    if (chunked_ && !headRequest_) sendAll("0\r\n\r\n");
    leaveHandler();
    become(Phase::writing);
    return afterAnswer();
  }
  bool hasBody = bodyAllowed(res.status_);
  int64_t len = res.fileFd_ >= 0 ? res.fileLen_ : static_cast<int64_t>(res.body_.size());
  if (hasBody) res.headers_.set("Content-Length", std::to_string(len));
  else res.headers_.del("Content-Length");
  // Header and body leave together: a small answer in one send.
  out_ = head(res, false);
  outOff_ = 0;
  fileLeft_ = 0;
  if (!headRequest_ && hasBody) {
    if (res.fileFd_ >= 0) {
      fileFd_ = res.fileFd_;
      res.fileFd_ = -1;
      fileOff_ = res.fileOff_;
      fileLeft_ = res.fileLen_;
      // The header and the file leave in full segments (as with a cork),
      // which costs less than a push at the end of each piece.
      int one = 1;
      ::setsockopt(fd(), IPPROTO_TCP, TCP_CORK, &one, sizeof one);
    } else {
      out_ += res.body_;
    }
  }
  leaveHandler();
  writeOut();
}

size_t Server::queueLooks() const { return core_->queueLooks.load(std::memory_order_relaxed); }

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

}  // namespace httpd
