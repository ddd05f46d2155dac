// Event streams: the clients of an EventStream, each sent the events on
// its connection's loop, and publishing to them.
#include <sys/socket.h>

#include <cerrno>
#include <map>

#include "httpd/connection.h"

namespace httpd {

// ---- Event stream clients (loop side)

void Connection::startStream() {
  shard_ = stream_->shardOf(core_, loop_);
  {
    std::lock_guard lock(shard_->mu);
    streamAt_ = shard_->clients.insert(shard_->clients.end(), StreamClient{weak_from_this(), streamReq_.get()});
  }
  stream_->clients++;
  if (!out_.empty()) {
    auto first = std::make_shared<StreamEvent>();
    first->chunk = std::move(out_);
    first->dataOff = 0;
    first->dataLen = first->chunk.size();
    out_.clear();
    events_.push_back(std::move(first));
    lastEventAt_ = Clock::now();
  }
  if (!become(Phase::stream)) return close();
  discardInput(Phase::stream);  // notices the client leaving
  writeEvents();
}

// leaveStream takes the client out of its stream, in one step.
void Connection::leaveStream() {
  if (!shard_) return;
  {
    std::lock_guard lock(shard_->mu);
    shard_->clients.erase(streamAt_);
  }
  stream_->clients--;
  shard_.reset();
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
    if (!recount()) return close();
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

std::shared_ptr<StreamShard> EventStreamState::shardOf(const std::shared_ptr<ServerCore>& core, Loop& loop) {
  std::lock_guard lock(mu);
  std::erase_if(shards, [](const std::shared_ptr<StreamShard>& s) { return s->core.expired(); });
  for (auto& s : shards)
    if (s->loop == &loop && s->core.lock() == core) return s;
  auto s = std::make_shared<StreamShard>();
  s->loop = &loop;
  s->core = core;
  shards.push_back(s);
  return s;
}

EventStream::EventStream() : state_(std::make_shared<EventStreamState>()) {}

EventStream::~EventStream() {
  std::vector<std::shared_ptr<StreamShard>> shards;
  {
    std::lock_guard lock(state_->mu);
    shards = state_->shards;
  }
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& s : shards) {
    std::lock_guard lock(s->mu);
    s->dead = true;  // a walk under way stops before its next client
    for (auto& c : s->clients)
      if (auto p = c.conn.lock()) all.push_back(std::move(p));
  }
  for (auto& c : all) c->closeSoon();
}

size_t EventStream::clients() const { return state_->clients.load(); }

namespace {

// StreamPass is one publish: its functions, and the event of each cut
// rendered once for every loop.
struct StreamPass {
  std::function<std::string(const Request&)> cutOf;
  std::function<std::string(const std::string& cut)> render;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const StreamEvent>> cuts;

  std::shared_ptr<const StreamEvent> eventOf(const std::string& cut) {
    std::lock_guard lock(mu);
    auto it = cuts.find(cut);
    if (it != cuts.end()) return it->second;
    auto ev = std::make_shared<StreamEvent>();
    std::string data = render(cut);
    ev->chunk = chunkHead(data.size());
    ev->dataOff = ev->chunk.size();
    ev->dataLen = data.size();
    ev->chunk += data;
    ev->chunk += "\r\n";
    return cuts.emplace(cut, std::move(ev)).first->second;
  }
};

// ShardWalk hands a pass's event to one loop's clients, on the loop, a
// few clients a turn: joins and leaves on the loop go on between turns.
struct ShardWalk {
  static constexpr size_t kPerTurn = 64;
  std::shared_ptr<ServerCore> core;
  Loop* loop;
  std::shared_ptr<StreamShard> shard;
  std::shared_ptr<StreamPass> pass;
  std::list<StreamClient>::iterator at;  // the walk's own place
  std::map<std::string, std::shared_ptr<const StreamEvent>> seen;  // this loop's cuts so far

  static void start(std::shared_ptr<ShardWalk> w) {
    {
      std::lock_guard lock(w->shard->mu);
      w->at = w->shard->clients.insert(w->shard->clients.begin(), StreamClient{});
    }
    turn(std::move(w));
  }

  static void turn(std::shared_ptr<ShardWalk> w) {
    {
      std::lock_guard lock(w->shard->mu);
      auto& list = w->shard->clients;
      auto next = std::next(w->at);
      for (size_t n = 0; n < kPerTurn && next != list.end() && !w->shard->dead; ++next) {
        if (!next->req) continue;  // another walk's place
        auto c = next->conn.lock();
        if (!c) continue;
        n++;
        std::string cut = w->pass->cutOf(*next->req);
        auto it = w->seen.find(cut);
        if (it == w->seen.end()) it = w->seen.emplace(cut, w->pass->eventOf(cut)).first;
        c->deliver(it->second);
      }
      if (next == list.end() || w->shard->dead) {
        list.erase(w->at);
        return;
      }
      list.splice(next, list, w->at);  // the walk's place moves on before next
    }
    auto* loop = w->loop;
    asio::post(loop->ioc, [w = std::move(w)]() mutable { turn(std::move(w)); });
  }
};

}  // namespace

size_t EventStream::publish(const std::function<std::string(const Request&)>& cutOf,
                            const std::function<std::string(const std::string& cut)>& render) {
  std::vector<std::shared_ptr<StreamShard>> shards;
  {
    std::lock_guard lock(state_->mu);
    shards = state_->shards;
  }
  size_t reached = state_->clients.load();
  auto pass = std::make_shared<StreamPass>();
  pass->cutOf = cutOf;
  pass->render = render;
  // Each loop gives its own clients the event.
  for (auto& s : shards) {
    auto core = s->core.lock();
    if (!core) continue;
    auto w = std::make_shared<ShardWalk>();
    w->core = core;
    w->loop = s->loop;
    w->shard = s;
    w->pass = pass;
    asio::post(s->loop->ioc, [w = std::move(w)]() mutable { ShardWalk::start(std::move(w)); });
  }
  return reached;
}

void Response::joinStream(EventStream& stream) {
  if (conn_) stream_ = stream.state_;
}

}  // namespace httpd
