// Deferred answers: a handler's Later and Reply, and the connection that
// waits for the answer without a thread, watching for the client leaving.
#include <sys/socket.h>

#include <cerrno>
#include <exception>

#include "httpd/connection.h"

namespace httpd {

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
  pipelined_ = false;
  deadline_ = Clock::time_point::max();
  if (!become(Phase::waiting)) return clientLeft();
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
  enterHandler();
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

}  // namespace httpd
