#include "requestlog.h"

namespace control {

using namespace std::chrono_literals;

namespace {

constexpr auto kPerCause = 1s;
// Beyond this many remembered (address, cause) pairs the old ones go.
constexpr size_t kMaxRemembered = 4096;

}  // namespace

bool RequestLog::allow(std::string_view address, std::string_view cause) {
  auto now = clock_.mono();
  std::lock_guard lock(mu_);
  auto key = std::make_pair(std::string(address.substr(0, 64)), std::string(cause.substr(0, 64)));
  auto it = last_.find(key);
  if (it != last_.end() && now - it->second < kPerCause) return false;
  if (it == last_.end() && last_.size() >= kMaxRemembered)
    std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= kPerCause; });
  if (last_.size() >= kMaxRemembered) return false;  // a flood of addresses within one second
  last_[key] = now;
  return true;
}

void RequestLog::log(const base::Logger& logf, std::string_view address, std::string_view cause,
                     std::string_view line) {
  if (allow(address, cause)) logf.line(cutLogLine(line));
}

std::string cutLogLine(std::string_view text, size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max));
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(b < 0x20 || b == 0x7F ? '?' : c);
  }
  if (out.size() <= max) return out;
  static const std::string kEllipsis = "…";
  size_t keep = max - kEllipsis.size();
  // Back up to the start of a UTF-8 character.
  while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
  out.resize(keep);
  return out + kEllipsis;
}

}  // namespace control
