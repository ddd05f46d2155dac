// The connection layer on Boost.Beast's parser and Boost.Asio. A few event
// loops (one per processor, each with its own thread) own the connections,
// dealt out in turn as they arrive: a loop waits for requests on keep-alive
// connections, reads request headers, writes answers (file bodies with
// sendfile) and event streams. A request's route and gates are decided on
// its header, on the loop thread that read it (a refusal leaves at once);
// then the loop reads the body, without a thread, and the handler runs once
// on the whole of it, on a loop thread, with no hand-over. It may stream
// its answer with flush() from there, with blocking writes under
// deadlines, or leave the answer for later (a Reply), and the connection
// waits for it without a thread. Only the owner's long uploads stream
// their body to a handler that reads it with blocking reads. A loop whose
// threads are all held by handlers for a moment (ones that wait on
// something) gets another thread, so the loop's other connections go on;
// the extra thread leaves once the loop has a free one again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <set>
#include <unordered_map>

#include "httpd/account.h"
#include "httpd/core.h"
#include "httpd/httpd.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace bsys = boost::system;
using tcp = asio::ip::tcp;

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

// chunkHead is the size line of one chunk.
std::string chunkHead(size_t n) {
  char sz[32];
  int k = snprintf(sz, sizeof sz, "%zx\r\n", n);
  return std::string(sz, static_cast<size_t>(k));
}

// waitFd polls one descriptor; false when the deadline passed.
bool waitFd(int fd, short events, Clock::time_point deadline, short* revents = nullptr) {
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

// ---- Event streams

struct StreamEvent {
  std::string chunk;  // "<size>\r\n" + data + "\r\n"
  size_t dataOff = 0, dataLen = 0;
};

struct EventStreamState {
  std::mutex mu;
  std::vector<std::weak_ptr<Connection>> clients;
};

// ---- Connections

class MemoryBody;

class Connection : public std::enable_shared_from_this<Connection> {
  enum class Phase { header, idle, handler, body, waiting, writing, stream, closing, closed };

 public:
  Connection(std::shared_ptr<ServerCore> core, Loop& loop, tcp::socket sock, std::string remote)
      : core_(std::move(core)),
        loop_(loop),
        sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        remote_(std::move(remote)),
        host_(hostOf(remote_)),
        key_(shareKey(host_)) {}
  ~Connection();

  void start() {
    core_->account.bind(seat_, key_, loop_.index, weak_from_this());
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }
  // close ends the connection from any thread. A handler running on the
  // connection holds its strand: the shut socket makes it end soon.
  void closeSoon() {
    {
      std::lock_guard lock(handlerMu_);
      if (inHandler_) ::shutdown(fd(), SHUT_RDWR);
    }
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  // deliver queues an event for the client; on the connection's loop it
  // runs at once when nothing else of the connection runs.
  void deliver(std::shared_ptr<const StreamEvent> ev) {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this(), ev = std::move(ev)] { self->onEvent(ev); });
  }
  Loop& loop() { return loop_; }
  const Request* streamRequest() const { return streamReq_.get(); }
  // replyReady: the deferred answer is filled in; send it from the loop.
  void replyReady() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->onReply(); });
  }

  // Used while a handler runs.
  bool sendAll(std::string_view a, std::string_view b = {});
  bool flush(Response& res);
  bool clientGone(std::chrono::milliseconds wait);

 private:
  friend class ParserBody;
  friend class PollStream;
  friend class MemoryBody;
  int fd() { return sock_.native_handle(); }

  // Loop side (on the connection's strand).
  void readHeader(bool fromIdle = false);
  void onHeader(bsys::error_code ec);
  void waitIdle();
  void setDeadline(Clock::time_point t);
  void armTimer(Clock::time_point t);
  void onTimer();
  void parseHeader();
  void idleWait();
  void ownError(int status, std::string_view text, bool retryLater = false);
  void writeOut();
  void onWritable(bool progress);
  void afterAnswer();
  void lingerClose();
  void discardInput(Phase in);
  void close();
  void startStream();
  void onEvent(const std::shared_ptr<const StreamEvent>& ev);
  void writeEvents();
  // recount tells the strangers' account what the connection holds now;
  // false when it must give way (it is then out of the account).
  bool recount();
  Holding holding() const;
  void leaveAccount();
  void ownerEarly();
  void busyAnswer();
  bool markIdle(bool on);
  void startBody();
  void pumpBody();
  Clock::time_point bodyStallDeadline() const;
  Clock::time_point bodyDeadline() const;
  void releaseBody();
  void awaitReply();
  void watchClient();
  void clientLeft();
  void onReply();
  void runFill(std::function<void(Response&)> fill);

  // The handler's side.
  void startRequest();
  void runHandler(BodySource* body);
  void endRequest(Response& res, Request& req);
  void leaveHandler();
  void finishAnswer(Response& res, Request& req);
  void replaceWithError(Response& res, int status, std::string_view text);
  const char* framingError();
  std::string head(Response& res, bool chunked);

  std::shared_ptr<ServerCore> core_;
  Loop& loop_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::string remote_, host_;
  std::unique_ptr<boost::beast::flat_buffer> buf_;
  bool headerTimed_ = false;  // the header's deadline is set
  bool fromIdle_ = false;     // no byte of the header read yet after idling
  Clock::time_point headerStart_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Phase phase_ = Phase::header;
  bool timedOut_ = false;
  std::string key_;          // its share of the strangers' account
  bool outside_ = false;     // out of the account: the owner's, or a remembered browser's
  bool gaveWay_ = false;     // made to give way: it ends without lingering
  size_t headerFields_ = 0, headerChars_ = 0;  // the parsed header's fields, and bytes of their text
  Account::Seat seat_;       // its record in the strangers' account
  size_t ownerScan_ = 0;     // the header's lines looked at for a session so far
  int ownerChecks_ = 0;      // sessions looked at before the header is whole
  size_t headerScanned_ = 0, headerLines_ = 0;  // the header's lines counted so far
  bool idle_ = false;   // counted among its loop's idle connections
  bool owner_ = false;  // has shown the owner's session

  // The answer being written by the loop.
  std::string out_;
  size_t outOff_ = 0;
  int fileFd_ = -1;
  int64_t fileOff_ = 0, fileLeft_ = 0;
  // One deadline per phase, kept lazily: moving it later only changes
  // deadline_, and the timer, when it fires early, waits again for the
  // rest. Only a deadline earlier than the timer's moves the timer.
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point lingerEnd_;  // the latest a closing connection lingers
  Clock::time_point armedFor_;
  bool timerArmed_ = false;

  // While a handler runs (closeSoon reads it from other threads).
  std::mutex handlerMu_;
  bool inHandler_ = false;

  // Per request, the handler's side.
  bool headRequest_ = false;
  bool close_ = false;
  bool chunked_ = false;
  bool http10_ = false;
  bool expectContinue_ = false;
  bool broken_ = false;
  bool badFraming_ = false;
  bool folded_ = false;    // the header held a folded line
  bool flushed_ = false;   // the handler sent part of its answer
  bool noWait_ = false;    // body reads take only what has come
  bool pastCap_ = false;   // the body passes its route's cap
  std::unique_ptr<Request> req_;
  std::unique_ptr<Response> res_;
  const Route* route_ = nullptr;
  std::string preBody_;    // the body as the loop read it
  std::unique_ptr<MemoryBody> memBody_;  // the body the loop read, kept through a deferral
  Clock::time_point bodyStart_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  // A deferred answer being waited for.
  std::shared_ptr<ReplyState> reply_;
  bool peerShut_ = false;  // the client closed its sending side
  bool pipelined_ = false;  // the next request came while an answer was deferred

  // Event stream.
  std::shared_ptr<EventStreamState> stream_;
  std::unique_ptr<Request> streamReq_;
  std::deque<std::shared_ptr<const StreamEvent>> events_;
  bool writingEvents_ = false;
  size_t eventOff_ = 0;  // of the first queued event, sent already
  Clock::time_point lastEventAt_;
  bool countedStream_ = false;
};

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

// ParserBody reads a request body through the parser.
class ParserBody : public BodySource {
 public:
  explicit ParserBody(Connection& c) : c_(c) {}
  base::Result<size_t> read(char* out, size_t n) override {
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

 private:
  Connection& c_;
};

// MemoryBody serves the body the loop read; one that passed its route's
// cap then fails as too large.
class MemoryBody : public BodySource {
 public:
  explicit MemoryBody(Connection& c) : c_(c) {}
  base::Result<size_t> read(char* out, size_t n) override {
    if (off_ < c_.preBody_.size()) {
      size_t k = std::min(n, c_.preBody_.size() - off_);
      std::memcpy(out, c_.preBody_.data() + off_, k);
      off_ += k;
      return k;
    }
    if (c_.pastCap_ && n > 0) return base::Error(kBodyTooLarge);
    return size_t{0};
  }

 private:
  Connection& c_;
  size_t off_ = 0;
};

Connection::~Connection() {
  if (fileFd_ >= 0) ::close(fileFd_);
  core_->account.leave(seat_);
  if (idle_) loop_.idle--;
  if (reply_) reply_->gone = true;
  std::lock_guard lock(core_->mu);
  core_->conns.erase(this);
  auto it = core_->perAddr.find(key_);
  if (it != core_->perAddr.end()) {
    it->second.conns--;
    if (countedStream_) {
      it->second.streams--;
      core_->streams--;
    }
    if (it->second.conns == 0) core_->perAddr.erase(it);
  }
  core_->cv.notify_all();
}

Holding Connection::holding() const {
  Holding h;
  if (buf_) {
    h.readBuffer = buf_->capacity();
    if (phase_ == Phase::header) h.headerBytes = buf_->size();
  }
  h.headerFields = headerFields_;
  h.headerChars = headerChars_;
  h.body = preBody_.capacity();
  h.answer = out_.capacity();
  for (const auto& e : events_) h.events += e->chunk.size();
  h.waiting = phase_ == Phase::waiting;
  h.stream = stream_ != nullptr;
  return h;
}

bool Connection::recount() {
  if (outside_) return true;
  if (gaveWay_) return false;
  Account::Victims victims;
  bool ok = core_->account.hold(seat_, holding(), victims);
  for (auto& v : victims) std::static_pointer_cast<Connection>(v)->closeSoon();
  if (!ok) gaveWay_ = true;
  return ok;
}

void Connection::leaveAccount() {
  outside_ = true;
  core_->account.leave(seat_);
}

// ownerEarly looks at the header's lines that have come for the owner's
// session, so that the owner's connection leaves the strangers' account
// before the rest of its header is in.
void Connection::ownerEarly() {
  std::string_view d(static_cast<const char*>(buf_->data().data()), buf_->size());
  bool cookie = false;
  for (size_t nl = d.find('\n', ownerScan_); nl != std::string_view::npos; nl = d.find('\n', ownerScan_)) {
    auto line = d.substr(ownerScan_, nl - ownerScan_);
    ownerScan_ = nl + 1;
    if (line.size() > 7 && equalFold(line.substr(0, 7), "cookie:")) cookie = true;
  }
  // A few looks at the most: a header of many cookie lines costs no more.
  if (!cookie || ++ownerChecks_ > 4) return;
  Request req;
  req.remoteAddr = remote_;
  for (size_t at = d.find('\n'); at != std::string_view::npos && at + 1 < ownerScan_; at = d.find('\n', at + 1)) {
    auto line = d.substr(at + 1, d.find('\n', at + 1) - at - 1);
    if (line.size() <= 7 || !equalFold(line.substr(0, 7), "cookie:")) continue;
    auto value = line.substr(7);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.add("Cookie", std::string(value));
  }
  if (core_->opts.isOwner(req)) {
    owner_ = true;
    leaveAccount();
  }
}

// markIdle counts the connection among its loop's idle ones, and tells
// the strangers' account it waits idle (it gives way early then) or has
// woken; false when it was made to give way meanwhile.
bool Connection::markIdle(bool on) {
  if (on == idle_) return true;
  idle_ = on;
  if (on) loop_.idle++;
  else loop_.idle--;
  if (outside_) return true;
  return on ? core_->account.rest(seat_) : core_->account.wake(seat_);
}

void Connection::setDeadline(Clock::time_point t) {
  deadline_ = t;
  if (timerArmed_ && armedFor_ <= t) return;  // it fires first and waits on
  armTimer(t);
}

void Connection::armTimer(Clock::time_point t) {
  timerArmed_ = true;
  armedFor_ = t;
  timer_.expires_at(t);  // a wait still pending ends as aborted
  timer_.async_wait([self = shared_from_this()](bsys::error_code ec) {
    if (ec != asio::error::operation_aborted) self->onTimer();
  });
}

void Connection::onTimer() {
  timerArmed_ = false;
  if (phase_ == Phase::closed || phase_ == Phase::handler || deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) return armTimer(deadline_);
  timedOut_ = true;
  close();
}

void Connection::close() {
  if (phase_ == Phase::closed) return;
  if (phase_ == Phase::handler) {
    // The handler notices the shut socket.
    ::shutdown(fd(), SHUT_RDWR);
    return;
  }
  phase_ = Phase::closed;
  markIdle(false);
  releaseBody();
  if (reply_) {
    reply_->gone = true;
    reply_.reset();
  }
  deadline_ = Clock::time_point::max();
  timer_.cancel();
  bsys::error_code ignore;
  sock_.close(ignore);
  if (stream_) {
    std::lock_guard lock(stream_->mu);
    std::erase_if(stream_->clients, [this](const std::weak_ptr<Connection>& w) {
      auto s = w.lock();
      return !s || s.get() == this;
    });
  }
  stream_.reset();
  events_.clear();
  buf_.reset();
  parser_.reset();
  out_.clear();
  out_.shrink_to_fit();
}

void Connection::readHeader(bool fromIdle) {
  if (phase_ == Phase::closed) return;
  if (core_->stopping) return close();
  phase_ = Phase::header;
  if (!buf_) buf_ = std::make_unique<boost::beast::flat_buffer>(core_->opts.maxHeaderBytes + 16384);
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_->opts.maxHeaderBytes));
  // Bodies are capped per handler; Beast 1.74 mishandles an empty limit.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  headerTimed_ = false;
  fromIdle_ = fromIdle;
  headerFields_ = headerChars_ = 0;
  headerScanned_ = headerLines_ = 0;
  ownerScan_ = 0;
  if (!fromIdle) {
    headerStart_ = Clock::now();
    if (!recount()) return close();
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
      if (fromIdle_) {
        fromIdle_ = false;
        if (!markIdle(false)) return close();
        headerStart_ = Clock::now();
      }
      if (!recount()) return close();
      if (!outside_ && !owner_ && core_->opts.isOwner) ownerEarly();
      continue;
    }
    if (n == 0) return onHeader(buf_->size() == 0 ? http::error::end_of_stream : http::error::partial_message);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return close();
    if (fromIdle_) {
      phase_ = Phase::idle;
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

void Connection::waitIdle() {
  if (phase_ == Phase::closed) return;
  if (core_->stopping) return close();
  phase_ = Phase::idle;
  // An idle connection holds no buffers.
  buf_.reset();
  parser_.reset();
  req_.reset();
  res_.reset();
  out_.clear();
  out_.shrink_to_fit();
  headerFields_ = headerChars_ = 0;
  preBody_.clear();
  preBody_.shrink_to_fit();
  memBody_.reset();
  recount();  // less than before: it always fits
  if (!markIdle(true)) return close();
  setDeadline(Clock::now() + core_->opts.idleTimeout);
  idleWait();
}

// idleWait waits for the next request. A wake-up may find nothing to read
// (a readiness the loop learnt of late); then the connection stays idle.
void Connection::idleWait() {
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](bsys::error_code ec) {
    if (self->phase_ != Phase::idle) return;
    if (ec) return self->close();
    self->readHeader(true);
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
  phase_ = Phase::writing;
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
  phase_ = Phase::writing;
  recount();  // one that gave way sends what the socket takes now, and no more
  bool progress = false;
  // A send that takes less than offered means the socket is full: wait
  // for room rather than ask again at once.
  while (outOff_ < out_.size()) {
    size_t want = out_.size() - outOff_;
    ssize_t w = ::send(fd(), out_.data() + outOff_, want, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      outOff_ += static_cast<size_t>(w);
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
// bytes went out since the last wait.
void Connection::onWritable(bool progress) {
  if (gaveWay_) return close();
  if (progress || deadline_ == Clock::time_point::max()) setDeadline(Clock::now() + core_->opts.writeStallTimeout);
  sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](bsys::error_code ec) {
    if (self->phase_ != Phase::writing) return;
    if (ec) return self->close();
    self->writeOut();
  });
}

void Connection::afterAnswer() {
  if (phase_ == Phase::closed) return;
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

// lingerClose ends the sending side and reads what the client still sends
// for a while, so an answer is not lost to a reset.
void Connection::lingerClose() {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closing;
  ::shutdown(fd(), SHUT_WR);
  buf_.reset();
  parser_.reset();
  preBody_.clear();
  preBody_.shrink_to_fit();
  memBody_.reset();
  // It has had its answer: of the strangers it gives way first.
  if (!outside_) core_->account.spend(seat_);
  if (!recount()) return close();
  auto now = Clock::now();
  lingerEnd_ = now + kLingerMost;
  setDeadline(now + kLingerQuiet);
  discardInput(Phase::closing);
}

// discardInput reads and drops what the client sends while the
// connection stays in the phase `in`; the end of its input closes it.
void Connection::discardInput(Phase in) {
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), in](bsys::error_code ec) {
    if (self->phase_ != in) return;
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
        if (got && in == Phase::closing && !self->core_->stopping)
          self->setDeadline(std::min(Clock::now() + kLingerQuiet, self->lingerEnd_));
        return self->discardInput(in);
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
        if (waitFd(fd(), POLLOUT, deadline)) continue;
      }
      broken_ = true;
      return false;
    }
    deadline = Clock::now() + core_->opts.writeStallTimeout;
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
  if (!owner_ && opts.isOwner && opts.isOwner(req)) owner_ = true;
  req.ownerShown = owner_;
  if (!outside_ && (owner_ || (opts.isRemembered && opts.isRemembered(req)))) {
    leaveAccount();
  } else if (!outside_) {
    // The parser's record of the header and the request's copy of it.
    size_t bytes = req.target.size();
    for (const auto& [k, v] : req.headers.all()) bytes += k.size() + v.size();
    headerFields_ = req.headers.all().size();
    headerChars_ = bytes;
    core_->account.arrived(seat_);
    if (!recount()) return close();
  }

  phase_ = Phase::handler;
  {
    std::lock_guard lock(handlerMu_);
    inHandler_ = true;
  }
  core_->enter(loop_);
  deadline_ = Clock::time_point::max();  // the answer's phase sets its own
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

// runHandler runs the route's handler once on this loop thread, with the
// body the loop read (null: read from the socket); the connection's strand
// is held meanwhile, so nothing else of it runs.
void Connection::runHandler(BodySource* body) {
  auto& opts = core_->opts;
  Request& req = *req_;
  Response& res = *res_;
  if (phase_ != Phase::handler) {
    phase_ = Phase::handler;
    {
      std::lock_guard lock(handlerMu_);
      inHandler_ = true;
    }
    core_->enter(loop_);
    deadline_ = Clock::time_point::max();
  }
  ParserBody direct(*this);
  req.setBodySource(body ? body : &direct);
  try {
    route_->run(req, res).begin(res);
  } catch (const std::exception& e) {
    core_->log(std::string("http: panic serving ") + remote_ + ": " + e.what());
    close_ = true;
    if (!res.committed()) {
      Response fresh;
      for (const auto& [k, v] : opts.defaultHeaders.all()) fresh.headers().set(k, v);
      httpError(fresh, 500, "internal server error");
      fresh.attach(this);
      req.setBodySource(nullptr);
      releaseBody();
      return finishAnswer(fresh, req);
    }
  }
  req.setBodySource(nullptr);
  // A deferred answer keeps the body for when it is filled in.
  if (!res.reply_ || res.committed()) releaseBody();
  endRequest(res, req);
}

// endRequest sends what the handler (or a gate) answered. A small unread
// body that has come already is dropped so that the connection can be
// reused; the answer never waits for more of it (a refusal leaves at
// once, and the connection closes after it).
void Connection::endRequest(Response& res, Request& req) {
  auto& p = *parser_;
  if (req.bodyTooLarge() || pastCap_) close_ = true;
  if (!broken_ && !badFraming_ && !close_ && !p.is_done()) {
    if (expectContinue_) {
      close_ = true;
    } else {
      ParserBody body(*this);
      noWait_ = true;
      char sink[16384];
      size_t drained = 0;
      while (!p.is_done() && drained < 256 * 1024) {
        auto r = body.read(sink, sizeof sink);
        if (!r || *r == 0) break;
        drained += *r;
      }
      noWait_ = false;
      if (!p.is_done()) close_ = true;
    }
  }
  if (res.reply_) {
    if (!res.committed() && !broken_) return awaitReply();
    res.reply_->gone = true;  // nobody waits for it
  }
  finishAnswer(res, req);
}

// awaitReply: the handler left its answer for later. The connection waits
// for it holding no thread, and notices the client leaving.
void Connection::awaitReply() {
  auto st = res_->reply_;
  std::function<void(Response&)> fill;
  {
    std::lock_guard lock(st->mu);
    if (st->sent) {
      fill = std::move(st->fill);
    } else {
      st->waiting = true;
      st->conn = weak_from_this();
    }
  }
  if (fill) {
    // Sent while the handler still ran.
    res_->reply_.reset();
    return runFill(std::move(fill));
  }
  reply_ = std::move(st);
  res_->reply_.reset();
  leaveHandler();
  phase_ = Phase::waiting;
  pipelined_ = false;
  deadline_ = Clock::time_point::max();
  if (!recount()) return clientLeft();
  watchClient();
}

// watchClient waits for the client's connection to end while an answer is
// deferred. A client that closes its sending side after a whole request
// may still want the answer; one that closed the connection altogether
// cannot be told from it by what it sent, so an HTTP/1.1 client is sent an
// interim "100 Continue" (which every client of HTTP/1.1 reads past): a
// closed connection answers it with a reset.
void Connection::watchClient() {
  if (!peerShut_ && !pipelined_) {
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](bsys::error_code ec) {
      if (self->phase_ != Phase::waiting) return;
      if (ec) return self->clientLeft();
      char c;
      ssize_t n = ::recv(self->fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        // The next request has begun: it waits its turn, and meanwhile
        // only the connection's failure is watched for.
        self->pipelined_ = true;
        return self->watchClient();
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watchClient();
      if (n < 0) return self->clientLeft();
      self->peerShut_ = true;
      if (self->http10_) return self->watchClient();  // nothing may be sent ahead of its answer
      static constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";
      ssize_t w = ::send(self->fd(), kProbe.data(), kProbe.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return self->clientLeft();
      self->watchClient();
    });
    return;
  }
  sock_.async_wait(tcp::socket::wait_error, [self = shared_from_this()](bsys::error_code) {
    if (self->phase_ != Phase::waiting) return;
    self->clientLeft();
  });
}

void Connection::clientLeft() {
  if (reply_) reply_->gone = true;
  broken_ = true;
  close();
}

// onReply sends the deferred answer once it is filled in. The fill may do a
// handler's work (a proxied exchange, say), so it holds the loop thread as
// a handler does, and the watcher counts it.
void Connection::onReply() {
  if (phase_ != Phase::waiting || !reply_) return;
  std::function<void(Response&)> fill;
  {
    std::lock_guard lock(reply_->mu);
    fill = std::move(reply_->fill);
  }
  reply_.reset();
  phase_ = Phase::handler;
  {
    std::lock_guard lock(handlerMu_);
    inHandler_ = true;
  }
  core_->enter(loop_);
  deadline_ = Clock::time_point::max();
  runFill(std::move(fill));
}

// runFill fills the deferred answer in (on a loop thread, counted as a
// handler) and sends it.
void Connection::runFill(std::function<void(Response&)> fill) {
  // The body stays with the request until the answer is filled in.
  if (memBody_) req_->setBodySource(memBody_.get());
  try {
    if (fill) fill(*res_);
  } catch (const std::exception& e) {
    core_->log(std::string("http: panic serving ") + remote_ + ": " + e.what());
    close_ = true;
    if (!res_->committed()) replaceWithError(*res_, 500, "internal server error");
  }
  req_->setBodySource(nullptr);
  releaseBody();
  finishAnswer(*res_, *req_);
}

// leaveHandler ends the handler's hold on the loop thread, before the loop
// takes the answer over.
void Connection::leaveHandler() {
  {
    std::lock_guard lock(handlerMu_);
    if (!inHandler_) return;
    inHandler_ = false;
  }
  core_->leave(loop_);
}

// bodyStallDeadline is when a body read that takes nothing gives up: the
// stall time from now, and never past the whole request's time.
Clock::time_point Connection::bodyStallDeadline() const {
  return std::min(readDeadline_, Clock::now() + core_->opts.readStallTimeout);
}

// bodyDeadline adds the minimum rate for a client that has not shown the
// owner's session: after the grace, its body must have kept the rate on
// average since it began.
Clock::time_point Connection::bodyDeadline() const {
  auto t = bodyStallDeadline();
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
  phase_ = Phase::body;
  bodyStart_ = Clock::now();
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

void Connection::pumpBody() {
  if (phase_ != Phase::body) return;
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
      if (!recount()) return busyAnswer();
      setDeadline(bodyDeadline());
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return close();  // the client left before its body was whole
  }
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](bsys::error_code ec) {
    if (self->phase_ != Phase::body) return;
    if (ec) return self->close();
    self->pumpBody();
  });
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
    phase_ = Phase::writing;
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
    phase_ = Phase::writing;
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

// ---- Event stream clients (loop side)

void Connection::startStream() {
  phase_ = Phase::stream;
  {
    std::lock_guard lock(stream_->mu);
    stream_->clients.push_back(weak_from_this());
  }
  if (!out_.empty()) {
    auto first = std::make_shared<StreamEvent>();
    first->chunk = std::move(out_);
    first->dataOff = 0;
    first->dataLen = first->chunk.size();
    out_.clear();
    events_.push_back(std::move(first));
    lastEventAt_ = Clock::now();
  }
  if (!recount()) return close();
  discardInput(Phase::stream);  // notices the client leaving
  writeEvents();
}


void Connection::onEvent(const std::shared_ptr<const StreamEvent>& ev) {
  if (phase_ != Phase::stream) return;
  // A client that joined a moment ago has the latest already.
  auto now = Clock::now();
  if (now - lastEventAt_ < std::chrono::milliseconds(500)) return;
  if (events_.size() >= core_->opts.streamBacklog) return close();  // fell behind
  lastEventAt_ = now;
  events_.push_back(ev);
  if (!recount()) return close();
  writeEvents();
}

// writeEvents sends the queued events straight away; only when the
// socket is full does it wait for room, under the stall deadline.
void Connection::writeEvents() {
  if (writingEvents_ || phase_ != Phase::stream) return;
  bool progress = false;
  while (!events_.empty()) {
    const auto& ev = *events_.front();
    std::string_view b = chunked_ ? std::string_view(ev.chunk) : std::string_view(ev.chunk).substr(ev.dataOff, ev.dataLen);
    size_t left = b.size() - eventOff_;
    ssize_t w = ::send(fd(), b.data() + eventOff_, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      progress = true;
      if (static_cast<size_t>(w) == left) {
        events_.pop_front();
        eventOff_ = 0;
        continue;
      }
      eventOff_ += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return close();
    }
    if (progress || deadline_ == Clock::time_point::max()) setDeadline(Clock::now() + core_->opts.writeStallTimeout);
    writingEvents_ = true;
    sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](bsys::error_code ec) {
      self->writingEvents_ = false;
      if (self->phase_ != Phase::stream) return;
      if (ec) return self->close();
      self->writeEvents();
    });
    return;
  }
  deadline_ = Clock::time_point::max();  // all sent: no deadline while the stream is quiet
  recount();
}

EventStream::EventStream() : state_(std::make_shared<EventStreamState>()) {}

EventStream::~EventStream() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(state_->mu);
    for (auto& w : state_->clients)
      if (auto c = w.lock()) all.push_back(std::move(c));
  }
  for (auto& c : all) c->closeSoon();
}

size_t EventStream::clients() const {
  std::lock_guard lock(state_->mu);
  return state_->clients.size();
}

size_t EventStream::publish(const std::function<std::string(const Request&)>& cutOf,
                            const std::function<std::string(const std::string& cut)>& render) {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(state_->mu);
    std::erase_if(state_->clients, [&](const std::weak_ptr<Connection>& w) {
      auto c = w.lock();
      if (!c) return true;
      all.push_back(std::move(c));
      return false;
    });
  }
  std::map<std::string, std::shared_ptr<const StreamEvent>> cuts;
  // One hand-over per loop: the loop gives each of its clients the event.
  std::map<Loop*, std::vector<std::pair<std::shared_ptr<Connection>, std::shared_ptr<const StreamEvent>>>> perLoop;
  for (auto& c : all) {
    const Request* r = c->streamRequest();
    if (!r) continue;
    std::string cut = cutOf(*r);
    auto it = cuts.find(cut);
    if (it == cuts.end()) {
      auto ev = std::make_shared<StreamEvent>();
      std::string data = render(cut);
      ev->chunk = chunkHead(data.size());
      ev->dataOff = ev->chunk.size();
      ev->dataLen = data.size();
      ev->chunk += data;
      ev->chunk += "\r\n";
      it = cuts.emplace(cut, std::move(ev)).first;
    }
    perLoop[&c->loop()].emplace_back(c, it->second);
  }
  for (auto& [loop, batch] : perLoop) {
    asio::post(loop->ioc, [batch = std::move(batch)] {
      for (auto& [c, ev] : batch) c->deliver(ev);
    });
  }
  return all.size();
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

void Response::joinStream(EventStream& stream) {
  if (conn_) stream_ = stream.state_;
}

void Later::begin(Response& res) && {
  if (!start_) return;
  auto st = std::make_shared<ReplyState>();
  if (!res.conn_) st->direct = &res;
  res.reply_ = st;
  Reply r;
  r.state_ = std::move(st);
  auto start = std::move(start_);
  start(std::move(r));
}

Reply& Reply::operator=(Reply&& o) noexcept {
  if (this != &o) {
    Reply gone(std::move(*this));  // an unsent answer fails as it goes
    state_ = std::move(o.state_);
  }
  return *this;
}

Reply::~Reply() {
  if (state_) sendFill([](Response& res) { httpError(res, 500, "internal server error"); });
}

void Reply::sendFill(std::function<void(Response&)> fill) {
  auto state = std::move(state_);
  if (!state) return;
  auto& st = *state;
  std::shared_ptr<Connection> conn;
  Response* direct = nullptr;
  {
    std::lock_guard lock(st.mu);
    if (st.sent) return;
    st.sent = true;
    direct = st.direct;
    if (!direct) {
      st.fill = std::move(fill);
      if (st.waiting) conn = st.conn.lock();
    }
  }
  if (direct) fill(*direct);
  if (conn) conn->replyReady();
}

bool Reply::clientGone() const { return state_ && state_->gone.load(); }

std::function<bool()> Reply::watch() const {
  return [st = state_] { return st && st->gone.load(); };
}

// openConnection makes a connection on its loop and starts it.
void openConnection(std::shared_ptr<ServerCore> core, Loop& loop, tcp::socket sock, std::string remote) {
  auto conn = std::make_shared<Connection>(core, loop, std::move(sock), std::move(remote));
  {
    std::lock_guard lock(core->mu);
    core->pending--;
    core->conns.emplace(conn.get(), conn);
    core->peakSinceTrim = std::max(core->peakSinceTrim, core->conns.size());
  }
  conn->start();
}

void closeConnection(const std::shared_ptr<Connection>& c) { c->closeSoon(); }

}  // namespace httpd
