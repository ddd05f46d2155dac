// The throttle on wrong passwords: the records of names, addresses and
// remembered browsers, and the delays they give (see Store::Login).
#include "auth/auth.h"

#include <algorithm>

namespace auth {

using base::Error;
using base::Result;

std::chrono::nanoseconds Store::penaltyOfLocked(const throttle* t, base::MonoTime now) const {
  if (!t) return std::chrono::nanoseconds{0};
  if (now - t->last > kThrottleWindow || t->failures < kFailuresBeforeDelay) return std::chrono::nanoseconds{0};
  int exp = std::min(t->failures - kFailuresBeforeDelay, 8);
  return std::min<std::chrono::nanoseconds>(kBaseDelay * (1 << exp), kMaxDelay);
}

const throttle* Store::nameRecordLocked(const pending& p) const {
  return p.ownerName ? &ownerName_ : throttle_.find(p.nameKey);
}

std::chrono::nanoseconds Store::penaltyForLocked(const pending& p) const {
  auto now = clock().mono();
  const throttle* own = throttle_.find(p.laneKey);
  auto worst = penaltyOfLocked(own, now);
  // The name's count holds up only an address that has failed itself:
  // someone else's guesses at the owner's name must not delay the owner.
  if (own && own->failures > 0 && now - own->last <= kThrottleWindow)
    worst = std::max(worst, penaltyOfLocked(nameRecordLocked(p), now));
  return worst;
}

// countFailureLocked counts one failure against key's record; a new
// record in a full table takes the place of the one whose last failure is
// oldest.
void Store::countFailureLocked(const std::string& key, base::MonoTime now) {
  if (!throttle_.find(key) && throttle_.size() >= kMaxThrottleRecords) throttle_.dropOldest();
  throttle_.touch(key, now).failures++;
}

void Store::noteFailureLocked(const pending& p) {
  auto now = clock().mono();
  // Records whose last failure is more than the window ago are forgotten,
  // each looked at once, when it goes; every record left is recent, so a
  // count goes on from where it was.
  throttle_.forgetBefore(now - kThrottleWindow);
  if (p.ownerName) {
    if (now - ownerName_.last > kThrottleWindow) ownerName_.failures = 0;
    ownerName_.failures++;
    ownerName_.last = now;
  } else {
    countFailureLocked(p.nameKey, now);
  }
  countFailureLocked(p.laneKey, now);
}

size_t Store::throttleSize() {
  std::lock_guard lock(mu_);
  return throttle_.size();
}

}  // namespace auth
