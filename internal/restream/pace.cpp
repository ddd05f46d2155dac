#include "restream/pace.h"

#include <algorithm>
#include <cctype>

namespace restream {

namespace {

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }
base::Duration duration(double s) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(s));
}

}  // namespace

std::optional<double> progressTime(std::string_view line) {
  auto at = line.find("time=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view v = line.substr(at + 5);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  bool negative = !v.empty() && v.front() == '-';
  if (negative) v.remove_prefix(1);
  // HH:MM:SS, then an optional fraction.
  double parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (v.empty() || v.front() != ':') return std::nullopt;
      v.remove_prefix(1);
    }
    size_t n = 0;
    while (n < v.size() && std::isdigit(static_cast<unsigned char>(v[n]))) {
      parts[i] = parts[i] * 10 + (v[n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    v.remove_prefix(n);
  }
  double secs = parts[0] * 3600 + parts[1] * 60 + parts[2];
  if (!v.empty() && v.front() == '.') {
    v.remove_prefix(1);
    for (double scale = 0.1; !v.empty() && std::isdigit(static_cast<unsigned char>(v.front())); scale /= 10) {
      secs += (v.front() - '0') * scale;
      v.remove_prefix(1);
    }
  }
  return negative ? -secs : secs;
}

void Pace::check(base::MonoTime at, std::optional<double> position, std::optional<bool> held, base::Duration cpuWait,
                 std::optional<Sent> sent) {
  if (!position || !position_ || !last_) {  // the first position is where judging starts
    last_ = at;
    position_ = position;
    sent_ = sent;
    return;
  }
  Span s{at - *last_, *position - *position_, cpuWait, held, std::nullopt, {}};
  if (sent && sent_ && sent->written >= sent_->written && sent->acked >= sent_->acked)
    s.bytes = Sent{sent->written - sent_->written, sent->acked - sent_->acked};
  last_ = at;
  position_ = position;
  sent_ = sent;
  if (!rules_.backPressure || s.length <= base::Duration::zero()) return;
  if (s.advance > 0) {
    // The first move after a pause is a jump of the source's timestamps:
    // where judging goes on. So is a move far beyond the time that passed,
    // unless the destination held the output back just before: then it is
    // the backlog the destination took, its own advance, judged with the
    // spans it held up (up to what they held back; beyond that the source
    // jumped as well).
    const double most = seconds(s.length + heldBack_);
    if (resume_ || (heldBack_ == base::Duration::zero() && s.advance > seconds(s.length + rules_.pauseAfter))) {
      resume_ = false;
      heldBack_ = {};
      quiet_.clear();
      quietFor_ = {};
      return;
    }
    if (s.advance > most + seconds(rules_.pauseAfter)) s.advance = most;
    heldBack_ = std::max(base::Duration::zero(), heldBack_ - duration(std::max(0.0, s.advance - seconds(s.length))));
    if (held == true && s.advance < seconds(s.length))
      heldBack_ = std::min(rules_.window, heldBack_ + s.length - duration(s.advance));
  } else if (s.advance < 0) {  // timestamps that went back: judging goes on from here
    heldBack_ = {};
    quiet_.clear();
    quietFor_ = {};
    return;
  } else if (held == true) {
    heldBack_ = std::min(rules_.window, heldBack_ + s.length);
  } else {
    // Nothing moved and nothing held the output back: nothing came to
    // send, for now.
    quiet_.push_back(s);
    quietFor_ += s.length;
    if (quietFor_ >= rules_.pauseAfter) {  // a pause: not judged, what was judged stays
      heldBack_ = {};
      quiet_.clear();
      quietFor_ = {};
      resume_ = true;
    }
    return;
  }
  // The output moved on after a quiet span long enough to be a drop of the
  // source. Unless it caught up, that span, and the part of this one
  // before the source came back, are not held against the destination.
  if (quietFor_ >= rules_.dropAfter && s.advance > 0 &&
      s.advance < rules_.slowBelow * seconds(quietFor_ + s.length)) {
    for (auto& q : quiet_) q.excused = q.length;
    s.excused = std::max(base::Duration::zero(), s.length - duration(s.advance));
  }
  for (const auto& q : quiet_) count(q);
  quiet_.clear();
  quietFor_ = {};
  count(s);
}

void Pace::count(const Span& s) {
  spans_.push_back(s);
  judged_ += s.length;
  while (!spans_.empty() && judged_ - spans_.front().length >= rules_.window) {
    judged_ -= spans_.front().length;
    spans_.pop_front();
  }
}

Pace::Totals Pace::totals() const {
  Totals t;
  for (const auto& s : spans_) {
    t.judged += s.length;
    t.excused += s.excused;
    t.advance += s.advance;
    // What the span fell short of, of the time held against the destination.
    auto shortBy = std::max(base::Duration::zero(), s.length - s.excused - duration(s.advance));
    if (s.held == true)
      t.heldShort += shortBy;  // with the queue full, a CPU wait held nothing up
    else
      t.credit += std::min(s.cpuWait, shortBy);
    if (s.bytes) {
      t.withBytes += s.length;
      t.advanceWithBytes += s.advance;
      t.written += s.bytes->written;
      t.acked += s.bytes->acked;
    }
  }
  // The output's advance scaled by the share of the bytes written that
  // were not acknowledged: the stream that went into the destination's
  // queue and stayed there (less than nothing where the queue drained).
  if (t.written)
    t.queued = t.advanceWithBytes * (static_cast<double>(t.written) - static_cast<double>(t.acked)) /
               static_cast<double>(t.written);
  return t;
}

std::optional<double> Pace::rate() const {
  auto t = totals();
  double counted = seconds(t.judged - t.excused);
  if (counted <= 0) return std::nullopt;
  return (t.advance - t.queued + seconds(t.credit)) / counted;
}

bool Pace::behind() const {
  if (!rules_.backPressure) return false;
  auto r = rate();
  if (!r || *r >= rules_.slowBelow) return false;
  auto t = totals();
  bool seen = t.withBytes > base::Duration::zero() ||
              std::any_of(spans_.begin(), spans_.end(), [](const Span& s) { return s.held.has_value(); });
  if (!seen) return true;  // the output's pace is all there is to go on
  double counted = seconds(t.judged - t.excused);
  double shortfall = counted * (1 - *r);
  double own = t.queued + seconds(t.heldShort);
  return own * 2 >= shortfall;
}

bool Pace::keepsPace(base::Duration over) const {
  if (!rules_.backPressure) return true;
  auto t = totals();
  bool bytesSeen = std::any_of(spans_.begin(), spans_.end(), [](const Span& s) { return s.bytes.has_value(); });
  return (bytesSeen ? t.withBytes : t.judged) >= over && !behind();
}

}  // namespace restream
