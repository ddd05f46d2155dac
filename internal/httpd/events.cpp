// Event streams: the clients of an EventStream, each sent the events on
// its connection's loop, and publishing to them.
#include <sys/socket.h>

#include <cerrno>
#include <map>

#include "httpd/connection.h"

namespace httpd {

// ---- Event stream clients (loop side)

void Connection::startStream() {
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
  if (!become(Phase::stream)) return close();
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

void Response::joinStream(EventStream& stream) {
  if (conn_) stream_ = stream.state_;
}

}  // namespace httpd
