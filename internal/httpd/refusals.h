// The tally of refusals: each refusal is counted where it happens (a few
// comparisons under a lock of its own, nothing formatted), and the tally is
// written now and then as one line (counts per kind, the few busiest
// addresses), whatever the number of addresses: it keeps a fixed number of
// them, those refused most (the busiest are kept with their counts; one
// that comes in takes the place of the least refused and counts on from
// there).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace httpd {

class RefusalTally {
 public:
  // The most addresses and kinds kept; more kinds count as others.
  static constexpr size_t kAddresses = 64, kKinds = 16;
  // How many of the busiest addresses a line names.
  static constexpr size_t kNamed = 5;

  RefusalTally();
  // note counts one refusal of what (its kind, with why) to host.
  void note(std::string_view host, const char* what, const char* why);
  // summary takes the tally since the last one as one line, and starts a
  // new one; empty when nothing was refused. `over` names the time it
  // covers ("the last minute").
  std::string summary(std::string_view over);

 private:
  struct Kind {
    std::string what, why;
    size_t count = 0;
  };
  struct Address {
    std::string host;
    size_t count = 0, over = 0;  // over: what it may have taken on from the one it replaced
  };
  std::mutex mu_;
  size_t total_ = 0, others_ = 0;
  bool replaced_ = false;  // an address took another's place: the counts are not all exact
  std::vector<Kind> kinds_;
  std::vector<Address> addresses_;
};

}  // namespace httpd
