// The sign-in queue: attempts wait for their turn as data, and at most
// kDerivationSlots password checks run at once (see Store::SignIn).
#include "auth/auth.h"

#include <chrono>
#include <future>

#include "auth/detail.h"

namespace auth {

using base::Error;
using base::Result;
using detail::constantTimeEqual;
using detail::cutKey;
using detail::deviceHash;
using namespace std::chrono_literals;

Result<std::string> Store::Login(std::string_view name, std::string_view password, std::string_view clientKey) {
  auto in = SignIn(name, password, Attempt{std::string(clientKey), "", {}});
  if (!in) return in.error();
  return in->session;
}

Result<SignedIn> Store::SignIn(std::string_view name, std::string_view password, const Attempt& attempt) {
  std::promise<Result<SignedIn>> outcome;
  auto got = outcome.get_future();
  SignInLater(std::string(name), std::string(password), attempt,
              [&outcome](Result<SignedIn> r) { outcome.set_value(std::move(r)); });
  return got.get();
}

void Store::SignInLater(std::string name, std::string password, Attempt attempt,
                        std::function<void(Result<SignedIn>)> done) {
  // Nobody waits for the answer of an attempt whose client has gone: it
  // costs no check and holds no place in any queue.
  if (attempt.clientGone && attempt.clientGone()) return done(Error("the client has gone", kErrClientGone));
  pending p;
  p.nameKey = cutKey(name);
  p.hash = deviceHash(attempt.device);
  bool configured = false;
  {
    std::lock_guard lock(mu_);
    if (data_.admin) {
      configured = true;
      p.owner = *data_.admin;
      // A known browser's attempts are throttled on their own, not with
      // its address's (which others may share or flood).
      p.known = knownDeviceLocked(p.hash, clock().now());
      p.laneKey = p.known ? cutKey("device " + p.hash) : cutKey(attempt.clientKey);
    }
  }
  if (!configured) return done(Error("not configured"));
  p.ownerName = constantTimeEqual(trimSpace(name), p.owner.name);
  std::optional<Error> refused;
  {
    std::lock_guard lock(mu_);
    auto now = clock().mono();
    auto penalty = penaltyForLocked(p);
    auto& l = lanes_[p.laneKey];
    if (!l) l = std::make_shared<lane>();
    // This attempt's turn: its delay after the turn given before it, as if
    // the address had waited for each answer before asking again.
    auto at = std::max(now, l->next) + penalty;
    if (at - now > kMaxQueuedWait) {
      if (l->users == 0) lanes_.erase(p.laneKey);
      noteFailureLocked(p);
      refused = Error(kTooManyAttemptsText, kErrTooManyAttempts);
    } else if (!p.known) {
      // Every attempt already waiting, and this one, take this long to
      // clear. Refused, it counts against nobody: the device is busy.
      std::lock_guard qlock(checks_.mu);
      auto waiting = static_cast<int64_t>(checks_.waiting.size()) + checks_.running + 1;
      if (checks_.perCheck * waiting / kDerivationSlots > kMaxQueuedWait) {
        if (l->users == 0) lanes_.erase(p.laneKey);
        refused = Error(kBusyText, kErrBusy);
      }
    }
    if (!refused) {
      l->next = at;
      l->users++;
      p.turn = l;
      p.at = at;
      // Counted as a failure from now on, until it succeeds.
      noteFailureLocked(p);
    }
  }
  if (refused) return done(*refused);
  p.name = std::move(name);
  p.password = std::move(password);
  p.attempt = std::move(attempt);
  p.done = std::move(done);
  std::lock_guard qlock(checks_.mu);
  checks_.waiting.push_back(std::move(p));
  if (checks_.threads.empty())
    for (int i = 0; i < kDerivationSlots; i++) checks_.threads.emplace_back([this] { checkLoop(); });
  checks_.cv.notify_all();
}

// releaseLane ends an attempt's hold on its address's lane; the next turn
// of the address comes after this attempt has ended.
void Store::releaseLane(pending& p) {
  std::lock_guard lock(mu_);
  p.turn->next = std::max(p.turn->next, clock().mono());
  if (--p.turn->users == 0) {
    auto it = lanes_.find(p.laneKey);
    if (it != lanes_.end() && it->second == p.turn) lanes_.erase(it);
  }
}

void Store::dropAttempt(pending& p, Error why) {
  releaseLane(p);
  p.done(std::move(why));
}

// checkLoop is one of the checking threads: it takes the first attempt
// whose turn has come (known devices first) and whose lane has no check
// running, and checks it; it sleeps until the next turn, a new attempt or
// a finished check. Attempts whose clients have gone are dropped as they
// are seen.
void Store::checkLoop() {
  auto& q = checks_;
  std::unique_lock lock(q.mu);
  while (!q.stopping) {
    auto now = clock().mono();
    std::list<pending> gone;
    auto best = q.waiting.end();
    auto earliest = base::MonoTime::max();
    for (auto it = q.waiting.begin(); it != q.waiting.end();) {
      auto& p = *it;
      if (p.attempt.clientGone && p.attempt.clientGone()) {
        auto drop = it++;
        gone.splice(gone.end(), q.waiting, drop);
        continue;
      }
      if (!p.turn->checking) {
        if (p.at > now) {
          earliest = std::min(earliest, p.at);
        } else if (best == q.waiting.end() || (p.known && !best->known)) {
          best = it;
        }
      }
      ++it;
    }
    if (!gone.empty()) {
      lock.unlock();
      for (auto& p : gone) dropAttempt(p, Error("the client has gone", kErrClientGone));
      lock.lock();
      continue;
    }
    if (best != q.waiting.end() && q.running < kDerivationSlots) {
      std::list<pending> mine;
      mine.splice(mine.end(), q.waiting, best);
      auto& p = mine.front();
      p.turn->checking = true;
      q.running++;
      lock.unlock();
      runCheck(p);
      lock.lock();
      p.turn->checking = false;
      q.running--;
      q.cv.notify_all();
      continue;
    }
    // Clients that leave are noticed within a quarter of a second.
    auto wake = std::chrono::steady_clock::now() + 250ms;
    if (earliest != base::MonoTime::max() && best == q.waiting.end()) {
      if (&clock() == &base::systemClock()) {
        wake = std::min(wake, earliest);
      } else if (!q.clockWait) {
        // A replaced clock (tests) takes the wait itself, on one thread
        // only: a fake clock moves on by every wait it is asked for.
        q.clockWait = true;
        lock.unlock();
        clock().sleepFor(earliest - now);
        lock.lock();
        q.clockWait = false;
        q.cv.notify_all();
        continue;
      }
    }
    q.cv.wait_until(lock, wake);
  }
}

// runCheck checks one attempt's password and answers it.
void Store::runCheck(pending& p) {
  if (p.attempt.clientGone && p.attempt.clientGone()) return dropAttempt(p, Error("the client has gone", kErrClientGone));
  bool nameOK = p.ownerName;
  // The password is checked whether or not the name matched, so the answer
  // takes as long either way.
  auto started = std::chrono::steady_clock::now();
  Result<bool> match = verifyPassword(p.owner.hash, p.password);
  auto took = std::chrono::steady_clock::now() - started;
  {
    std::lock_guard lock(checks_.mu);
    checks_.perCheck = checks_.timed ? (checks_.perCheck * 7 + took) / 8 : took;
    checks_.timed = true;
  }
  releaseLane(p);
  Result<SignedIn> out = Error("invalid username or password");
  bool created = false;
  {
    std::lock_guard lock(mu_);
    if (nameOK && match && *match) {
      ownerName_ = throttle{};  // the name matched: its record is the owner's
      throttle_.erase(p.laneKey);
      SignedIn in;
      in.device = keepDeviceLocked(p.hash, clock().now());
      if (in.device.empty() && p.known) in.device = p.attempt.device;
      auto id = newSessionLocked();
      if (!id) out = id.error();
      else {
        in.session = *id;
        out = std::move(in);
        created = true;
      }
    }
  }
  if (created) saveSession();  // the devices too
  p.done(std::move(out));
}

}  // namespace auth
