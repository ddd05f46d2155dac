// RecentTable: records by text key, indexed by the time each was last
// touched. Forgetting the records older than a window and making room by
// dropping the oldest cost O(log n) a record, whatever the table's size, so
// a table that strangers can grow (a throttle by address or by name) is
// never walked whole under its owner's lock.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/clock.h"

namespace base {

// V is a record with a member `MonoTime last`, which only touch sets.
template <class V>
class RecentTable {
 public:
  // find answers key's record; nullptr when there is none.
  V* find(const std::string& key) {
    auto it = byKey_.find(key);
    return it == byKey_.end() ? nullptr : &it->second;
  }
  const V* find(const std::string& key) const {
    auto it = byKey_.find(key);
    return it == byKey_.end() ? nullptr : &it->second;
  }
  // touch answers key's record (a new one when there is none) and makes t
  // its last touch.
  V& touch(const std::string& key, MonoTime t) {
    auto [it, fresh] = byKey_.try_emplace(key);
    if (!fresh) byLast_.erase({it->second.last, key});
    it->second.last = t;
    byLast_.emplace(t, key);
    return it->second;
  }
  void erase(const std::string& key) {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return;
    byLast_.erase({it->second.last, key});
    byKey_.erase(it);
  }
  // dropOldest drops the record touched longest ago (among equals, the
  // first key in byte order).
  void dropOldest() {
    if (byLast_.empty()) return;
    auto first = byLast_.begin();
    byKey_.erase(first->second);
    byLast_.erase(first);
  }
  // forgetBefore drops every record last touched before cutoff.
  void forgetBefore(MonoTime cutoff) {
    while (!byLast_.empty() && byLast_.begin()->first < cutoff) dropOldest();
  }
  size_t size() const { return byKey_.size(); }

 private:
  std::map<std::string, V> byKey_;
  std::set<std::pair<MonoTime, std::string>> byLast_;
};

}  // namespace base
