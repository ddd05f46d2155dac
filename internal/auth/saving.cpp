// The account store's writes: one at a time, each of a copy taken when its
// turn came, and the saving thread that writes what Validate changes.
#include "auth/auth.h"

#include <algorithm>

#include "base/files.h"

namespace auth {

using base::Error;
using base::Result;

Result<void> Store::write(const authFile& f) {
  auto text = encodeFile(f);
  if (opts_.write) return opts_.write(path_, text);
  return base::writeFileDurable(path_, text, 0600);
}

// changedLocked marks data_ as changed since the last write and wakes the
// saving thread.
void Store::changedLocked() {
  dirty_ = true;
  ++changes_;
  saveCv_.notify_one();
}

Result<void> Store::persist() {
  std::lock_guard order(saveMu_);
  authFile copy;
  uint64_t copyOf = 0;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return base::ok();  // written already, by a write that came after the change
    copy = data_;
    copyOf = changes_;
    dirty_ = false;
  }
  auto w = write(copy);
  std::lock_guard lock(mu_);
  if (!w) changedLocked();
  else written_ = std::max(written_, copyOf);
  return w;
}

Result<void> Store::Flush() { return persist(); }

// saveLoop is the saving thread: it writes what Validate (or a write that
// failed) left changed, soon after, and once more when the store closes.
// After a failed write it waits opts_.retrySave before it tries again.
void Store::saveLoop() {
  std::unique_lock lock(mu_);
  bool failing = false;
  for (;;) {
    saveCv_.wait(lock, [&] { return dirty_ || stopSaving_; });
    if (!dirty_) return;
    bool last = stopSaving_;
    lock.unlock();
    auto w = persist();
    lock.lock();
    if (w) {
      failing = false;
    } else {
      if (!failing) opts_.logf("auth: could not save the sessions, trying again later: {}", w.error().message());
      failing = true;
      if (!last) saveCv_.wait_for(lock, opts_.retrySave, [&] { return stopSaving_; });
    }
    if (last) return;
  }
}

// saveSession writes a new session before its sign-in is answered. One
// that cannot be written (a full disk) is kept in memory: the owner signs
// in all the same, and the session is written by the next write that
// succeeds (or ends with the process). A browser remembered with it stays
// in memory in the place of the one that made room, so the remembered
// browsers keep their bound.
void Store::saveSession() {
  if (auto w = persist(); !w)
    opts_.logf("auth: could not save the new session, keeping it in memory until it can be: {}", w.error().message());
}

}  // namespace auth
