// HeldWrites stands in for a slow drive under the account store: while
// held, every write of the file waits (as behind a slow fsync) until it is
// let go, so a test can look at what answers while a write is under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

#include "auth/auth.h"
#include "base/files.h"

namespace auth::testing {

class HeldWrites {
 public:
  // A write held longer than this goes on by itself (and counts as
  // overdue): a check that waited for it then fails instead of hanging.
  static constexpr std::chrono::seconds kMostHeld{20};

  // writer is the store's Options::write.
  std::function<base::Result<void>(const std::filesystem::path&, std::string_view)> writer() {
    return [this](const std::filesystem::path& path, std::string_view text) {
      {
        std::unique_lock lock(mu_);
        if (held_) {
          waiting_++;
          cv_.notify_all();
          if (!cv_.wait_for(lock, kMostHeld, [&] { return !held_; })) overdue_ = true;
          waiting_--;
        }
      }
      return base::writeFileDurable(path, text, 0600);
    };
  }

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void letGo() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // awaitWrite waits until a write is held; false when none came in time.
  bool awaitWrite(std::chrono::milliseconds patience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return waiting_ > 0; });
  }
  // stillHeld: a write is held now, and none has gone on by itself.
  bool stillHeld() {
    std::lock_guard lock(mu_);
    return waiting_ > 0 && !overdue_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
  bool overdue_ = false;
};

}  // namespace auth::testing
