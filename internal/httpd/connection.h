// The connection: one client's connection on its loop, its phases and
// what it holds, and the bodies a handler reads through it. Private to
// the server's sources; the one header of them that brings in Beast (its
// parser and buffer only).
#pragma once

#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/account.h"
#include "httpd/core.h"
#include "httpd/httpd.h"
#include "httpd/sendqueue.h"

namespace httpd {

namespace http = boost::beast::http;
namespace bsys = boost::system;
using tcp = asio::ip::tcp;

// chunkHead is the size line of one chunk.
std::string chunkHead(size_t n);
// waitFd polls one descriptor; false when the deadline passed.
bool waitFd(int fd, short events, Clock::time_point deadline, short* revents = nullptr);

// ---- Event streams

struct StreamEvent {
  std::string chunk;  // "<size>\r\n" + data + "\r\n"
  size_t dataOff = 0, dataLen = 0;
};

// A stream's clients on one loop. Only the loop's threads touch the
// list: a client joins and leaves in a step (its place is kept), and a
// publish walks it on the loop, a few clients at a time.
struct StreamClient {
  std::weak_ptr<Connection> conn;  // none: a walk's place in the list
  const Request* req = nullptr;    // the request that opened the stream
};

struct StreamShard {
  Loop* loop = nullptr;
  std::weak_ptr<ServerCore> core;  // the loop's server
  std::mutex mu;                   // of this loop's threads only
  std::list<StreamClient> clients;
  bool dead = false;  // the stream is gone: walks stop
};

struct EventStreamState {
  std::mutex mu;  // of shards, one per loop (never more than the loops)
  std::vector<std::shared_ptr<StreamShard>> shards;
  std::atomic<size_t> clients{0};
  std::shared_ptr<StreamShard> shardOf(const std::shared_ptr<ServerCore>& core, Loop& loop);
};

// ---- Deferred answers

struct ReplyState {
  std::mutex mu;
  std::weak_ptr<Connection> conn;
  Response* direct = nullptr;  // no connection: filled in at once
  std::function<void(Response&)> fill;
  bool sent = false, waiting = false;
  std::atomic<bool> gone{false};
};

// ---- Connections

class MemoryBody;

class Connection : public std::enable_shared_from_this<Connection> {
  // A connection's phases. body: its body has not begun, or falls behind
  // the minimum rate (it is on its header still, for the account);
  // flowing: its body arrives at the rate; delivering: its answer is all
  // with the kernel, not all acknowledged by the client (progress: it is
  // being taken); closing: after its answer, all acknowledged; ending:
  // made to give way while its client was taking, it closes in order once
  // what is queued is acknowledged.
  enum class Phase { header, idle, handler, body, flowing, waiting, writing, delivering, stream, closing, ending, closed };

 public:
  Connection(std::shared_ptr<ServerCore> core, Loop& loop, tcp::socket sock, std::string remote, Door door)
      : core_(std::move(core)),
        loop_(loop),
        sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        remote_(std::move(remote)),
        host_(base::hostOf(remote_)),
        key_(base::shareKey(host_)),
        outside_(door != Door::stranger),
        owner_(door == Door::owner) {}
  ~Connection();

  void start() {
    core_->account.bind(seat_, key_, loop_.index, weak_from_this(), !outside_);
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
  // deliver queues an event for the client, on the connection's strand.
  void deliver(std::shared_ptr<const StreamEvent> ev) {
    asio::post(sock_.get_executor(), [self = shared_from_this(), ev = std::move(ev)] { self->onEvent(ev); });
  }
  Loop& loop() { return loop_; }
  const Request* streamRequest() const { return streamReq_.get(); }
  // replyReady: the deferred answer is filled in; send it from the loop.
  void replyReady() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->onReply(); });
  }
  // held: what the strangers' account counts of it (as leaving, once it
  // was made to give way).
  size_t held() const { return seat_.counted(); }
  // hurry ends a connection closing in order at once, with a reset (its
  // descriptor is wanted).
  void hurry() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::ending) self->finish(true);
    });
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
  bool paceBody();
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
  void finish(bool reset);
  void letGo();
  // What the client takes of what was written (the kernel's queue): a
  // connection whose answer is with the kernel waits, as progress, until
  // it is acknowledged; one made to give way while it takes closes in
  // order.
  void noteTaken(Clock::time_point now);
  bool takesNothing(Clock::time_point now) const;
  void awaitAcks(bool closing);
  void delivered(bool waiting);
  void clientEnded();
  SendQueue lookAtQueue(bool acked);
  void boundUnsent(const SendQueue& q);
  void nextDrainCheck(Clock::time_point now);
  void drainCheck();
  void endInOrder(Clock::time_point now);
  void startStream();
  void leaveStream();
  void onEvent(const std::shared_ptr<const StreamEvent>& ev);
  void writeEvents();
  // recount tells the strangers' account what the connection holds now;
  // false when it must give way (it is then out of the account).
  bool recount();
  // become is the one writer of the connection's phase; the account's
  // moments follow from it. False when it must give way.
  bool become(Phase p);
  Holding holding() const;
  void leaveAccount();
  void ownerEarly();
  void busyAnswer();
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
  bool enterHandler();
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
  Clock::time_point headerStart_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Phase phase_ = Phase::header;
  bool timedOut_ = false;
  std::string key_;          // its share of the strangers' account
  bool outside_ = false;     // out of the account: the owner's, or a remembered browser's
  bool owner_ = false;       // has shown the owner's session
  bool gaveWay_ = false;     // made to give way: it ends without lingering
  size_t headerFields_ = 0, headerChars_ = 0;  // the parsed header's fields, and bytes of their text
  Account::Seat seat_;       // its record in the strangers' account
  size_t ownerScan_ = 0;     // the header's lines looked at for a session so far
  int ownerChecks_ = 0;      // sessions looked at before the header is whole
  size_t headerScanned_ = 0, headerLines_ = 0;  // the header's lines counted so far
  bool idle_ = false;   // counted among its loop's idle connections
  bool delivering_ = false;  // counted among its loop's delivering connections
  bool closing_ = false;     // counted among its loop's closing connections
  // What the client has taken: the kernel's queue as last seen, what the
  // client had acknowledged then, when it last took bytes and when bytes
  // were last written.
  size_t queued_ = 0;
  bool shutWrite_ = false;  // its sending side is shut: the end (FIN) is queued too, and not counted
  uint64_t acked_ = 0;
  bool ackedKnown_ = false;
  bool peerGone_ = false;  // the client reset the connection: what is queued stays unacknowledged
  Clock::time_point tookAt_{}, sentAt_{};
  Clock::duration rtt_{};
  int drainChecks_ = 0;
  Clock::time_point endBy_;  // the latest one closing in order waits
  // The answer being sent: the bytes written of it, and whether it waited
  // for room in the socket (a large answer); when the kernel's queue is
  // looked at next while it is sent; what the socket may hold unsent, as
  // last set here (0: as the door set it).
  size_t written_ = 0;
  bool waited_ = false;
  Clock::time_point nextLook_{};
  size_t notSent_ = 0;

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
  Clock::time_point bodyStart_;  // the header's end, from which a body's rate is measured
  Clock::time_point bodyHeardAt_;  // when a byte of the body last came (or its header's end)
  bool bodyPending_ = false;     // the request's body is still to be read
  Clock::time_point readDeadline_ = Clock::time_point::max();
  // A deferred answer being waited for.
  std::shared_ptr<ReplyState> reply_;
  bool peerShut_ = false;  // the client closed its sending side
  bool pipelined_ = false;  // the next request came while an answer was deferred

  // Event stream.
  std::shared_ptr<EventStreamState> stream_;
  std::shared_ptr<StreamShard> shard_;  // where it is among the stream's clients
  std::list<StreamClient>::iterator streamAt_;
  std::unique_ptr<Request> streamReq_;
  std::deque<std::shared_ptr<const StreamEvent>> events_;
  bool writingEvents_ = false;
  size_t eventOff_ = 0;  // of the first queued event, sent already
  Clock::time_point lastEventAt_;
  bool countedStream_ = false;
};

// ParserBody reads a request body through the parser.
class ParserBody : public BodySource {
 public:
  explicit ParserBody(Connection& c) : c_(c) {}
  base::Result<size_t> read(char* out, size_t n) override;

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

}  // namespace httpd
