#include "httpd/refusals.h"

#include <algorithm>
#include <cstring>

namespace httpd {

RefusalTally::RefusalTally() {
  kinds_.reserve(kKinds);
  addresses_.reserve(kAddresses);
}

void RefusalTally::note(std::string_view host, const char* what, const char* why) {
  std::lock_guard lock(mu_);
  total_++;
  auto kind = std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) { return k.what == what && k.why == why; });
  if (kind != kinds_.end()) kind->count++;
  else if (kinds_.size() < kKinds) kinds_.push_back({what, why, 1});
  else others_++;
  Address* least = nullptr;
  for (auto& a : addresses_) {
    if (a.host == host) {
      a.count++;
      return;
    }
    if (!least || a.count < least->count) least = &a;
  }
  if (addresses_.size() < kAddresses) {
    addresses_.push_back({std::string(host), 1, 0});
    return;
  }
  // The least refused gives its place; the newcomer counts on from its
  // count (an address refused often keeps its place).
  replaced_ = true;
  least->host.assign(host);
  least->over = least->count;
  least->count++;
}

std::string RefusalTally::summary(std::string_view over) {
  size_t total, others;
  bool replaced;
  std::vector<Kind> kinds;
  std::vector<Address> addresses;
  {
    std::lock_guard lock(mu_);
    if (total_ == 0) return {};
    total = total_;
    others = others_;
    kinds.swap(kinds_);
    addresses.swap(addresses_);
    replaced = replaced_;
    total_ = others_ = 0;
    replaced_ = false;
    kinds_.reserve(kKinds);
    addresses_.reserve(kAddresses);
  }
  std::string line = "http: refused " + std::to_string(total) + " in " + std::string(over) + ":";
  const char* sep = " ";
  for (const auto& k : kinds) {
    line += sep + std::to_string(k.count) + " " + k.what + " (" + k.why + ")";
    sep = ", ";
  }
  if (others > 0) line += sep + std::to_string(others) + " of other kinds";
  // Named by what they were surely refused. Once addresses took each
  // other's places, one seen refused once is not known to stand out (a
  // crowd coming round each takes a place for one refusal): only those
  // surely refused more than once are named.
  auto sure = [](const Address& a) { return a.count - a.over; };
  if (replaced) std::erase_if(addresses, [&](const Address& a) { return sure(a) < 2; });
  if (addresses.empty()) return line + "; from more than " + std::to_string(kAddresses) + " addresses, none seen refused twice";
  size_t named = std::min(kNamed, addresses.size());
  std::partial_sort(addresses.begin(), addresses.begin() + static_cast<std::ptrdiff_t>(named), addresses.end(),
                    [&](const Address& a, const Address& b) { return sure(a) > sure(b); });
  line += "; most from";
  for (size_t i = 0; i < named; i++)
    line += (i ? ", " : " ") + addresses[i].host + " (" + std::to_string(sure(addresses[i])) + ")";
  return line;
}

}  // namespace httpd
