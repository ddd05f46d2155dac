// Clocks. Elapsed-time rules use the monotonic clock; the wall clock is only
// for what is shown or stored (the owner can set it, so it jumps). Objects
// that need time take a Clock so tests can replace it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

using WallClock = std::chrono::system_clock;
using MonoClock = std::chrono::steady_clock;
using WallTime = WallClock::time_point;
using MonoTime = MonoClock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const { return WallClock::now(); }
  virtual MonoTime mono() const { return MonoClock::now(); }
  virtual void sleepFor(Duration d) const;
};

// systemClock is the real clock, shared by the whole process.
const Clock& systemClock();

// FakeClock moves only when told to; sleepFor advances it at once.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime wall = WallTime(std::chrono::seconds(1'780'000'000)))
      : wall_(wall), mono_(MonoTime(std::chrono::hours(1000))) {}

  WallTime now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  MonoTime mono() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  void sleepFor(Duration d) const override { const_cast<FakeClock*>(this)->advance(d); }

  void advance(Duration d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<WallClock::duration>(d);
    mono_ += std::chrono::duration_cast<MonoClock::duration>(d);
  }
  // setWall jumps the wall clock only, as setting the date does.
  void setWall(WallTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  MonoTime mono_;
};

// StopFlag lets a background loop wait for a while or until it is stopped.
class StopFlag {
 public:
  // waitFor returns true when stopped (at once or during the wait).
  bool waitFor(Duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return stopped_; });
  }
  // waitFor(d, woken) also returns, false, once woken() holds; a waker
  // makes woken() true and then calls wake().
  template <class Pred>
  bool waitFor(Duration d, Pred woken) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return stopped_ || woken(); });
    return stopped_;
  }
  void wake() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace base
