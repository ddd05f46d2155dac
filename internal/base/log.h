// The process log: one line per message on standard error, each line
// beginning "YYYY/MM/DD HH:MM:SS " in local time.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// writeProcessLog writes one line (prefix, message, line feed) with a single
// write to standard error.
void writeProcessLog(std::string_view message);

// Logger is the `logf` that long-lived objects hold: printf-style in spirit,
// fmt-style in form: logf("storage: {} free", n).
class Logger {
 public:
  using Sink = std::function<void(std::string_view)>;

  Logger() : sink_(&writeProcessLog) {}
  explicit Logger(Sink sink) : sink_(std::move(sink)) {}

  template <class... Args>
  void operator()(fmt::format_string<Args...> f, Args&&... args) const {
    line(fmt::format(f, std::forward<Args>(args)...));
  }
  void line(std::string_view message) const {
    if (sink_) sink_(message);
  }

 private:
  Sink sink_;
};

// CapturedLog collects lines for tests.
class CapturedLog {
 public:
  Logger logger() {
    return Logger([this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool contains(std::string_view needle) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace base
