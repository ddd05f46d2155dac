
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

//
// This file: a connection's life (its making, timers, idling, close, its
// part in the strangers' account) and the handler's run on it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>

#include "httpd/connection.h"

namespace httpd {

Connection::~Connection() {
  if (outside_ && !owner_) core_->letGoRemembered(key_);
  if (fileFd_ >= 0) ::close(fileFd_);
  leaveStream();
  core_->account.leave(seat_);
  if (idle_) loop_.idle--;
  if (delivering_) loop_.delivering--;
  if (closing_) loop_.closing--;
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
  if (phase_ == Phase::writing) h.sending = out_.size() - std::min(outOff_, out_.size()) + static_cast<size_t>(std::max<int64_t>(fileLeft_, 0));
  if (phase_ == Phase::delivering) h.sending = queued_;
  if (stream_ && writingEvents_) h.sending = kSendQueue;  // the socket was full
  if (notSent_) h.unsentBound = notSent_;
  h.waiting = phase_ == Phase::waiting;
  h.stream = stream_ != nullptr;
  return h;
}

// become moves the connection to phase p, the one place its phase is
// written, and tells the strangers' account the moment and what it holds
// there: a header begins (the first, after idling, or pipelined); on its
// header still (its body not begun or behind the rate); progress (an
// answer written, or with the kernel and not yet acknowledged); idle and
// closing after its answer (of the strangers it gives way first), each
// only once the client has acknowledged the whole answer. False when it
// must give way.
bool Connection::become(Phase p) {
  Phase was = phase_;
  phase_ = p;
  if ((p == Phase::idle) != idle_) {
    idle_ = p == Phase::idle;
    if (idle_) loop_.idle++;
    else loop_.idle--;
  }
  if ((p == Phase::delivering) != delivering_) {
    delivering_ = p == Phase::delivering;
    if (delivering_) loop_.delivering++;
    else loop_.delivering--;
  }
  if ((p == Phase::closing) != closing_) {
    closing_ = p == Phase::closing;
    if (closing_) loop_.closing++;
    else loop_.closing--;
  }
  if (p == Phase::closed || outside_) return true;
  bool ok = true;
  auto& a = core_->account;
  if (p != was) {
    switch (p) {
      case Phase::header: ok = a.begin(seat_); break;
      case Phase::idle: ok = a.rest(seat_); break;
      case Phase::closing: a.spend(seat_); break;
      case Phase::body: a.lag(seat_); break;
      case Phase::handler:
        if (bodyPending_) a.lag(seat_);
        else a.arrived(seat_);
        break;
      default: a.arrived(seat_); break;
    }
  }
  if (!ok) gaveWay_ = true;
  return recount();
}

bool Connection::recount() {
  if (outside_) return true;
  if (gaveWay_) return false;
  Account::Victims victims;
  bool ok = core_->account.hold(seat_, holding(), victims);
  for (auto& v : victims) std::static_pointer_cast<Connection>(v)->closeSoon();
  if (!ok) gaveWay_ = true;
  if (!ok || !victims.empty()) core_->hurryClosing();
  return ok;
}

void Connection::leaveAccount() {
  outside_ = true;
  core_->account.leave(seat_);
  // Out of the strangers' bounds: no limit on what waits unsent.
  int most = -1;
  ::setsockopt(fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &most, sizeof most);
}

bool addCookieLines(std::string_view d, Request& req) {
  bool any = false;
  for (size_t at = d.find('\n'); at != std::string_view::npos && at + 1 < d.size(); at = d.find('\n', at + 1)) {
    auto line = d.substr(at + 1, d.find('\n', at + 1) - at - 1);
    if (line.size() <= 7 || !equalFold(line.substr(0, 7), "cookie:")) continue;
    auto value = line.substr(7);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.add("Cookie", std::string(value));
    any = true;
  }
  return any;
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
  addCookieLines(d.substr(0, ownerScan_), req);
  if (core_->opts.isOwner(req)) {
    owner_ = true;
    leaveAccount();
  }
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
  // A body that was keeping the rate has fallen behind it; one silent for
  // the stall time ends, however far ahead of the rate it was.
  if (phase_ == Phase::flowing && Clock::now() < bodyHeardAt_ + core_->opts.readStallTimeout) {
    if (!paceBody()) busyAnswer();
    return;
  }
  if (phase_ == Phase::delivering || phase_ == Phase::ending) return drainCheck();
  timedOut_ = true;
  close();
}

// close ends the connection. One made to give way while its client takes
// what was written (it acknowledged bytes within about a second, or bytes
// were written since) closes in order: what is queued still reaches the
// client. One that takes nothing, or was dropped for taking nothing, ends
// at once: a reset, nothing left queued in the kernel.
void Connection::close() {
  if (phase_ == Phase::closed) return;
  {
    std::lock_guard lock(handlerMu_);
    if (inHandler_) {
      // The handler notices the shut socket.
      ::shutdown(fd(), SHUT_RDWR);
      return;
    }
  }
  bool reset = timedOut_ && phase_ != Phase::closing;
  if (!reset && ((!outside_ && seat_.gaveWay()) || gaveWay_)) {
    auto now = Clock::now();
    if (phase_ == Phase::ending || core_->stopping || (!outside_ && seat_.hurried())) {
      reset = true;
    } else {
      noteTaken(now);
      if (takesNothing(now)) reset = true;
      else if (queued_ > 0) return endInOrder(now);
    }
  }
  finish(reset);
}

// finish closes the socket, with a reset or in order, and lets go of all
// the connection holds.
void Connection::finish(bool reset) {
  if (phase_ == Phase::closed) return;
  if (reset) {
    linger abort{1, 0};
    ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  become(Phase::closed);
  deadline_ = Clock::time_point::max();
  timer_.cancel();
  bsys::error_code ignore;
  sock_.close(ignore);
  letGo();
}

// letGo lets go of what the connection holds besides its socket: its body,
// a deferred answer's wait, its place among a stream's clients, its
// buffers.
void Connection::letGo() {
  releaseBody();
  if (reply_) {
    reply_->gone = true;
    reply_.reset();
  }
  leaveStream();
  stream_.reset();
  events_.clear();
  buf_.reset();
  parser_.reset();
  out_.clear();
  out_.shrink_to_fit();
}

void Connection::waitIdle() {
  if (phase_ == Phase::closed) return;
  if (core_->stopping) return close();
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
  awaitAcks(false);
}

// idleWait waits for the next request, while the connection idles or its
// last answer is delivered. A wake-up may find nothing to read (a
// readiness the loop learnt of late); then the connection waits on.
void Connection::idleWait() {
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](bsys::error_code ec) {
    if (self->phase_ != Phase::idle && self->phase_ != Phase::delivering) return;
    if (ec) return self->close();
    self->readHeader(true);
  });
}

// ---- The handler's run

// runHandler runs the route's handler once on this loop thread, with the
// body the loop read (null: read from the socket); the connection's strand
// is held meanwhile, so nothing else of it runs.
void Connection::runHandler(BodySource* body) {
  auto& opts = core_->opts;
  Request& req = *req_;
  Response& res = *res_;
  if (phase_ != Phase::handler && !enterHandler()) return busyAnswer();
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

// enterHandler begins a handler's hold on the loop thread; the phase has no
// deadline of the loop's (the answer's phase sets its own). False when the
// connection must give way (it is then not in a handler).
bool Connection::enterHandler() {
  deadline_ = Clock::time_point::max();
  if (!become(Phase::handler)) return false;
  {
    std::lock_guard lock(handlerMu_);
    inHandler_ = true;
  }
  core_->enter(loop_);
  return true;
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

// openConnection makes a connection on its loop and starts it.
void openConnection(std::shared_ptr<ServerCore> core, Loop& loop, tcp::socket sock, std::string remote, Door door) {
  auto conn = std::make_shared<Connection>(core, loop, std::move(sock), std::move(remote), door);
  {
    std::lock_guard lock(core->mu);
    core->pending--;
    core->conns.emplace(conn.get(), conn);
    core->peakSinceTrim = std::max(core->peakSinceTrim, core->conns.size());
  }
  conn->start();
}

void closeConnection(const std::shared_ptr<Connection>& c) { c->closeSoon(); }

// The oldest of those leaving, whoever made them give way, until what
// the others hold is back within leavingMost and their count within
// closingMost (the descriptors kept back for them).
void ServerCore::hurryClosing() { hurryLeaving(leavingMost(), closingMost); }

void ServerCore::hurryLeaving(size_t mostBytes, size_t mostSeats) {
  if (!account.overLeaving(mostBytes, mostSeats)) return;
  for (auto& v : account.hurry(mostBytes, mostSeats)) std::static_pointer_cast<Connection>(v)->hurry();
}

}  // namespace httpd
